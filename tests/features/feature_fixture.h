// A machine whose APs are ready for the MP services, on which the feature programming runs as the
// MP start-up runs it: the setting bytes copied into MpSystemData, CStateLimit taken from them,
// then every step on every processor and the capabilities published.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/features/features.h"
#include "tests/mp/mp_services_fixture.h"

namespace test {

class FeatureFixture : public MpServicesFixture {
protected:
  // Boots the scenario and brings the APs up, with the setting bytes in place.
  void Prepare(const std::string& overrides = "{}") {
    BringUp(overrides);
    MpSystemDataRecord* record = MpRecord();
    ASSERT_NE(record, nullptr);
    CopySettingBytes(record);
    record->TableDirectory.S3MsrTableAddress =
        uint32_t(reinterpret_cast<uint64_t>(record->S3MsrTable));
    CStateLimit = MpSettingByte(CStateLimitSettingOffset);
  }

  void Program(const std::string& overrides = "{}") {
    Prepare(overrides);
    ProgramFeaturesOnAllProcessors(OnAllAps);
    PublishFeatureCapabilities();
  }

  // Each step as the MP start-up runs it: one AP at a time, no time-out.
  static EFI_STATUS OnAllAps(EFI_AP_PROCEDURE Procedure, VOID* Argument) {
    EFI_MP_SERVICES_PROTOCOL* services = const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol);
    return services->StartupAllAPs(services, Procedure, TRUE, nullptr, 0, Argument, nullptr);
  }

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
