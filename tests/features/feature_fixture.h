// A booted machine whose MP start-up has programmed the features on every processor.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/features/features.h"
#include "tests/mp/mp_services_fixture.h"

namespace test {

// Profile members of a processor model that has every MSR 0x1A0 feature the driver programs:
// EIST, MONITOR and xTPR in CPUID leaf 1 ECX (with VMX and SMX), XD in leaf 0x80000001, and bits
// 17 and 25 among the register's writable bits besides the default ones.
inline constexpr const char* kAllMiscEnableFeatures =
    R"("features_ecx": "0x2040E8", "cpuid": {"0x80000001": [0, 0, 0, "0x100000"]},
       "msr_writable_bits": {"0x1A0": "0x402D70009"})";

class FeatureFixture : public MpServicesFixture {
protected:
  // Boots the scenario; the MP start-up programs the features on every processor.
  void Program(const std::string& overrides = "{}") { BringUp(overrides); }

  std::vector<S3MsrTableEntry> Table() {
    std::vector<S3MsrTableEntry> entries;
    const MpSystemDataRecord* record = MpRecord();
    for (uint32_t i = 0; i < record->S3MsrTableCount && i < S3MsrTableEntryCount; ++i) {
      S3MsrTableEntry entry;
      std::memcpy(&entry, record->S3MsrTable + i * sizeof entry, sizeof entry);
      entries.push_back(entry);
    }
    return entries;
  }

  // The table's entries of processor k, in table order, as {msr, value}.
  std::vector<std::pair<uint32_t, uint64_t>> EntriesOf(size_t k) {
    std::vector<std::pair<uint32_t, uint64_t>> entries;
    for (const S3MsrTableEntry& entry : Table()) {
      if (entry.ApicId == machine().processor(k).apic_id()) {
        entries.push_back({Value(entry.Msr), Value(entry.Value)});
      }
    }
    return entries;
  }

  // Values processor k recorded for one MSR, in table order.
  std::vector<uint64_t> RecordedValues(size_t k, uint32_t msr) {
    std::vector<uint64_t> values;
    for (const auto& [index, value] : EntriesOf(k)) {
      if (index == msr) {
        values.push_back(value);
      }
    }
    return values;
  }

  uint64_t Msr(size_t k, uint32_t index) {
    std::optional<uint64_t> value = machine().processor(k).Msr(index);
    EXPECT_TRUE(value.has_value()) << "processor " << k << " lacks MSR " << index;
    return value.value_or(0);
  }

  size_t WritesOf(size_t k, uint32_t index) {
    size_t writes = 0;
    for (const sim::MsrWrite& write : machine().processor(k).msr_writes) {
      writes += write.index == index ? 1 : 0;
    }
    return writes;
  }

  void ExpectNoFaults() {
    for (size_t k = 0; k < machine().processor_count(); ++k) {
      for (const sim::ProcessorFault& fault : machine().processor(k).faults) {
        ADD_FAILURE() << "processor " << k << ": " << fault.what;
      }
    }
  }

  size_t count() { return machine().processor_count(); }
};

} // namespace test
