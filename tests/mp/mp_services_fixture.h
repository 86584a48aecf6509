// A booted machine whose APs the driver's own MP start-up has brought up: the memory test
// protocol is installed after the entry, as a DXE boot does, and its notification counts, starts
// and numbers every processor, creates the two background timers and installs the protocol. IPIs
// sent by that start-up are not counted by InitsTo and IpiCount.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "driver/core/service_layer.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_startup.h"
#include "driver/processor/processor_identification.h"
#include "driver/uefi/guids.h"
#include "sim/machine/local_apic.h"
#include "sim/scenario/ap_procedures.h"
#include "tests/mp/wake_up_fixture.h"

namespace test {

// The status code of a processor the driver disables: an error code of minor severity,
// EFI_CU_EC_DISABLED of the host processor.
constexpr uint32_t kDisabledType = 0x40000002, kDisabledValue = 0x00010001;
// What a failed-processor list holds where the driver wrote nothing.
constexpr UINTN kUnwritten = ~UINTN{0};

class MpServicesFixture : public WakeUpFixture {
protected:
  void BringUp(const std::string& overrides = "{}") {
    Boot(overrides);
    BringUpBooted();
  }

  // Every processor of the machine is counted and left idle, and the protocol is found where the
  // start-up installed it.
  void BringUpBooted() {
    session_->firmware().InstallMemoryTest();
    MpSystemDataRecord* record = MpRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(uint64_t(record->NumberOfCpus), machine().processor_count());
    for (size_t k = 0; k < machine().processor_count(); ++k) {
      ASSERT_EQ(CpuDataState(k), CpuStateIdle) << "processor " << k;
    }
    VOID* installed = nullptr;
    ASSERT_EQ(BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &installed),
              EFI_SUCCESS);
    ASSERT_EQ(installed, &MpServicesProtocol);
    buffer_ = WakeUpBuffer;
    stacks_ = S3Structure->StackAreaAddress;
    ipis_before_ = sim::LocalApicDevice::Active()->ipis().size();
  }

  EFI_MP_SERVICES_PROTOCOL& mp() {
    return const_cast<EFI_MP_SERVICES_PROTOCOL&>(MpServicesProtocol);
  }
  sim::Machine& machine() { return session_->machine(); }
  uint64_t now_us() { return machine().clock().now_ns() / 1000; }
  // Time passes on the BSP as the firmware's timer would let it: background timers fire.
  void AdvanceUs(uint64_t us) { session_->firmware().AdvanceClock(us * 1000); }

  // A recording request of the given length.
  sim::RecordingRequest Recording(sim::ProcedureLog& log, uint64_t duration_us,
                                  bool never_return = false) {
    return sim::RecordingRequest{&log, &mp(), duration_us * 1000, never_return};
  }

  // INIT IPIs that reached processor k since the start-up.
  size_t InitsTo(size_t k) {
    size_t inits = 0;
    std::vector<sim::IpiRecord> ipis = sim::LocalApicDevice::Active()->ipis();
    for (size_t i = ipis_before_; i < ipis.size(); ++i) {
      const sim::IpiRecord& ipi = ipis[i];
      if (((ipi.icr_low >> 8) & 7) == 5 &&
          std::find(ipi.targets.begin(), ipi.targets.end(), k) != ipi.targets.end()) {
        inits++;
      }
    }
    return inits;
  }
  size_t IpiCount() { return sim::LocalApicDevice::Active()->ipis().size() - ipis_before_; }

  sim::WaitEventRecord* NewWaitEvent() {
    wait_events_.push_back(std::make_unique<sim::WaitEventRecord>());
    EXPECT_EQ(sim::CreateWaitEvent(BootServices, wait_events_.back().get()), EFI_SUCCESS);
    return wait_events_.back().get();
  }

  // Every AP's state, in processor-number order, BSP included.
  std::vector<uint32_t> States() {
    std::vector<uint32_t> states;
    for (size_t k = 0; k < machine().processor_count(); ++k) {
      states.push_back(CpuDataState(k));
    }
    return states;
  }

  std::vector<std::unique_ptr<sim::WaitEventRecord>> wait_events_;
  size_t ipis_before_ = 0;
};

// Processor numbers of a log's runs, in the order they started.
inline std::vector<uint64_t> RanOn(const sim::ProcedureLog& log) {
  std::vector<uint64_t> numbers;
  for (const sim::ProcedureRun& run : log.runs()) {
    numbers.push_back(run.processor_number);
  }
  return numbers;
}

} // namespace test
