// The S3 MSR table replays the boot: each processor's entries, written in table order onto a
// processor in its power-on state, leave every recorded register as the boot left it.
#include <gtest/gtest.h>

#include "sim/report/report.h"
#include "tests/features/feature_fixture.h"

namespace {

class S3ReplayTest : public test::FeatureFixture {};

// Every setting on, machine checks with 8 banks, x2APIC mode, the lock requested.
constexpr const char* kEverythingOn = R"({
  "machine": {"profile": {"x2apic_capable": true, "features_ecx": "0x2040E8",
                          "cpuid": {"0x80000001": [0, 0, 0, "0x100000"]},
                          "msr_writable_bits": {"0x1A0": "0x402D70009"}}},
  "platform": {
    "platform_cpu_info": {"fields": {"Capable200": 1, "MaxCState": 6}},
    "protocol": {"bytes": {"0x75": 1, "0x5C": 1, "0x79": 1, "0x6C": 1, "0x70": 1, "0x6F": 4,
                           "0x71": 1, "0x6B": 1, "0x9D": 1, "0x6A": 1, "0x78": 1, "0x7E": 1,
                           "0x7F": 1},
                 "dwords": {"0x98": "0x400"}}}})";

TEST_F(S3ReplayTest, ReplayedTableReproducesEveryRecordedRegister) {
  Program(kEverythingOn);
  ExpectNoFaults();
  for (size_t k = 0; k < count(); ++k) {
    SCOPED_TRACE("processor " + std::to_string(k));
    const sim::Processor& booted = machine().processor(k);
    sim::ProcessorConfig config{booted.apic_id(), booted.package(), booted.profile()};
    sim::Processor resumed(uint32_t(k), config);
    std::set<uint32_t> recorded;
    for (const auto& [msr, value] : EntriesOf(k)) {
      resumed.ExecuteWrmsr(msr, value);
      recorded.insert(msr);
    }
    EXPECT_TRUE(resumed.faults.empty()) << resumed.faults.front().what;
    EXPECT_EQ(recorded.size(), 2u + 16u + 3u) << "0x1A0, 0x1AA, banks, 0x3A, 0xE2, 0xE4";
    for (uint32_t msr : recorded) {
      EXPECT_EQ(resumed.Msr(msr), booted.Msr(msr)) << "MSR " << std::hex << msr;
    }
  }
}

// After the switch to x2APIC mode the MP services, WhoAmI and the report talk to the APICs
// through their MSRs.
TEST_F(S3ReplayTest, MpServicesWorkAfterTheSwitchToX2ApicMode) {
  Program(kEverythingOn);
  for (size_t k = 0; k < count(); ++k) {
    ASSERT_NE(Msr(k, 0x1B) & (1u << 10), 0u) << "processor " << k << " is in x2APIC mode";
  }
  const size_t ipis_before = sim::LocalApicDevice::Active()->ipis().size();
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 100);
  EXPECT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, nullptr),
      EFI_SUCCESS);
  std::vector<uint64_t> ran = test::RanOn(log);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7})) << "WhoAmI on each AP";
  std::vector<sim::IpiRecord> ipis = sim::LocalApicDevice::Active()->ipis();
  ASSERT_EQ(ipis.size() - ipis_before, 14u) << "an INIT and a start-up IPI per AP";
  for (size_t i = ipis_before; i < ipis.size(); ++i) {
    ASSERT_EQ(ipis[i].targets.size(), 1u);
    // An x2APIC destination is the whole APIC ID, not the ID in bits 31-24.
    EXPECT_EQ(ipis[i].destination, machine().processor(ipis[i].targets[0]).apic_id());
  }
  UINTN me = 99;
  EXPECT_EQ(WhoAmI(&mp(), &me), EFI_SUCCESS);
  EXPECT_EQ(me, 0u);
  nlohmann::json report = sim::BuildReport(*session_);
  ASSERT_FALSE(report["processors"].empty());
  EXPECT_EQ(report["processors"][0]["apic_id"], machine().processor(0).apic_id());
  EXPECT_NE(report["processors"][0]["feature_registers"]["msrs"]["0x1B"].get<uint64_t>() &
                (1u << 10),
            0u);
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
}

// The report lists the table as stored, and what was lost.
TEST_F(S3ReplayTest, ReportDecodesTheTableInOrder) {
  Program(R"({"platform": {"protocol": {"bytes": {"0x79": 1}}}})");
  nlohmann::json report = sim::BuildReport(*session_);
  const nlohmann::json& table = report["s3"]["msr_table"];
  std::vector<S3MsrTableEntry> entries = Table();
  ASSERT_EQ(table.size(), entries.size());
  ASSERT_EQ(report["s3"]["msr_table_count"], entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(table[i]["apic_id"], test::Value(entries[i].ApicId));
    EXPECT_EQ(table[i]["msr"], test::Value(entries[i].Msr));
    EXPECT_EQ(table[i]["value"], test::Value(entries[i].Value));
  }
  EXPECT_EQ(report["s3"]["msr_table_lost"], 0u);
  const nlohmann::json& cpu = report["processors"][0];
  EXPECT_EQ(cpu["feature_registers"]["msrs"]["0x1A0"], Msr(0, 0x1A0));
  EXPECT_EQ(cpu["feature_registers"]["cr4"], machine().processor(0).cr4);
  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("S3 MSR table (" + std::to_string(entries.size()) + " entries)"),
            std::string::npos);
}

} // namespace
