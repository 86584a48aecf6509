// The platform's generic memory test protocol. Only CompatibleRangeTest does anything: it answers
// per range as the scenario says, so a test can steer where the driver puts the AP wake-up buffer.
#include <mutex>

#include "driver/uefi/protocols/generic_memory_test.h"
#include "sim/firmware/firmware.h"

namespace sim {

// Answers range queries from the scenario's memory map and its list of incompatible ranges, and
// logs each query with its answer for tests to read back. The model is created on first use and
// found again from the protocol pointer the caller passes in. The mutex guards the log, which
// queries append to and range_test_calls copies.
struct MemoryTestModel {
  EFI_GENERIC_MEMORY_TEST_PROTOCOL protocol{}; // first: the interface pointer is the model's
  Firmware* firmware = nullptr;
  mutable std::mutex mutex;
  std::vector<RangeTestCall> calls;
};

namespace {

// Both ranges are half-open, so ranges that only touch do not overlap: one ending at 0x2000 leaves
// a start of 0x2000 alone.
bool Overlaps(const MemoryRange& range, uint64_t start, uint64_t length) {
  return start < range.base + range.length && range.base < start + length;
}

bool InsideMemoryMap(const FirmwareConfig& config, uint64_t start, uint64_t length) {
  for (const MemoryRange& range : config.memory) {
    // The tested range must fit in a single memory range. Comparing lengths first keeps the
    // subtraction from wrapping: at offset 0x800 of a 0x1000-byte range, a length of 0x800 passes
    // and 0x801 fails.
    if (start >= range.base && length <= range.length &&
        start - range.base <= range.length - length) {
      return true;
    }
  }
  return false;
}

EFI_STATUS RangeAnswer(const FirmwareConfig& config, uint64_t start, uint64_t length) {
  // A sum that wraps is turned away here because Overlaps adds start and length unchecked. This
  // test also comes first, so a range outside the map gives EFI_NOT_FOUND even if it overlaps an
  // incompatible one.
  if (length == 0 || start + length < start || !InsideMemoryMap(config, start, length)) {
    return EFI_NOT_FOUND;
  }
  for (const MemoryRange& range : config.memory_test.incompatible) {
    if (Overlaps(range, start, length)) {
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS CompatibleRangeTest(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                      EFI_PHYSICAL_ADDRESS StartAddress, UINT64 Length) {
  MemoryTestModel* model = reinterpret_cast<MemoryTestModel*>(This);
  EFI_STATUS status = RangeAnswer(model->firmware->config(), StartAddress, Length);
  std::lock_guard lock(model->mutex);
  model->calls.push_back({StartAddress, Length, status});
  return status;
}

EFIAPI EFI_STATUS MemoryTestInit(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, EXTENDMEM_COVERAGE_LEVEL,
                                 BOOLEAN* RequireSoftEccInit) {
  if (RequireSoftEccInit != nullptr) {
    *RequireSoftEccInit = FALSE;
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS PerformMemoryTest(EFI_GENERIC_MEMORY_TEST_PROTOCOL*, UINT64* Tested,
                                    UINT64* Total, BOOLEAN* ErrorOut, BOOLEAN) {
  if (Tested != nullptr) {
    *Tested = 0;
  }
  if (Total != nullptr) {
    *Total = 0;
  }
  if (ErrorOut != nullptr) {
    *ErrorOut = FALSE;
  }
  return EFI_NOT_FOUND; // nothing left to test
}

EFIAPI EFI_STATUS Finished(EFI_GENERIC_MEMORY_TEST_PROTOCOL*) {
  return EFI_SUCCESS;
}

} // namespace

EFI_GENERIC_MEMORY_TEST_PROTOCOL* Firmware::MemoryTestInterface() {
  // Later calls return the same pointer, so the log carries on whether or not the protocol has
  // been installed.
  if (memory_test_ == nullptr) {
    memory_test_ = std::make_shared<MemoryTestModel>();
    memory_test_->firmware = this;
    memory_test_->protocol.MemoryTestInit = MemoryTestInit;
    memory_test_->protocol.PerformMemoryTest = PerformMemoryTest;
    memory_test_->protocol.Finished = Finished;
    memory_test_->protocol.CompatibleRangeTest = CompatibleRangeTest;
  }
  return &memory_test_->protocol;
}

void Firmware::InstallMemoryTest() {
  if (memory_test_installed_) {
    return;
  }
  // Set before installing, so a call that comes back here meanwhile does not install it twice.
  memory_test_installed_ = true;
  InstallProtocol(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, MemoryTestInterface());
}

std::vector<RangeTestCall> Firmware::range_test_calls() const {
  if (memory_test_ == nullptr) {
    return {};
  }
  // The returned copy is made while the lock is still held.
  std::lock_guard lock(memory_test_->mutex);
  return memory_test_->calls;
}

} // namespace sim
