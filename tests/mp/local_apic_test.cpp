// The calling processor's local APIC identity in both APIC modes, read on simulated processors.
#include <gtest/gtest.h>

#include <string>

#include "driver/mp/local_apic.h"
#include "tests/support/scenario_fixture.h"

namespace {

// The APs stay as power-on left them: no MP start-up has touched their APICs.
struct BootedScenario {
  explicit BootedScenario(const std::string& overrides)
      : session(test::EntryOnly(test::ScenarioWith(overrides))) {
    EXPECT_EQ(session.Boot(), 0u);
  }
  sim::Session session;
};

TEST(LocalApic, XApicInfoComesFromTheMemoryMappedRegistersOfTheCallingProcessor) {
  BootedScenario booted("{}");
  for (size_t k : {size_t(0), size_t(3), size_t(6)}) {
    UINT64 base = 0;
    UINT32 version = 0, id = 0xFFFF;
    booted.session.machine().RunAs(k, [&] { id = GetLocalApicInfo(&base, &version); });
    EXPECT_EQ(id, booted.session.machine().processor(k).apic_id());
    EXPECT_EQ(base, 0xFEE00000u);
    EXPECT_EQ(version, 0x14u);
  }
  EXPECT_TRUE(booted.session.machine().hazards().empty());
}

TEST(LocalApic, X2ApicModeNeedsBothEnableBits) {
  struct Case {
    const char* apic_base;
    BOOLEAN x2apic;
  };
  const Case cases[] = {{"0xFEE00C00", TRUE}, {"0xFEE00800", FALSE}, {"0xFEE00400", FALSE}};
  for (const Case& c : cases) {
    BootedScenario booted(
        std::string(R"({"machine": {"profile": {"x2apic_capable": true, "msrs": {"0x1B": ")") +
        c.apic_base + R"("}}}})");
    BOOLEAN x2apic = 2;
    booted.session.machine().RunAs(1, [&] { x2apic = IsX2ApicEnabled(); });
    EXPECT_EQ(x2apic, c.x2apic) << c.apic_base;
  }
}

TEST(LocalApic, GloballyDisabledXApicIsEnabledBeforeItsRegistersAreRead) {
  BootedScenario booted(R"({"machine": {"profile": {"msrs": {"0x1B": "0xFEE00000"}}}})");
  sim::Processor& cpu = booted.session.machine().processor(4);
  UINT32 id = 0xFFFF;
  UINT64 base = 1;
  booted.session.machine().RunAs(4, [&] { id = GetLocalApicInfo(&base, nullptr); });
  EXPECT_EQ(id, cpu.apic_id());
  EXPECT_EQ(base, 0xFEE00000u);
  EXPECT_EQ(*cpu.Msr(0x1B) & 0x800, 0x800u);
  EXPECT_TRUE(booted.session.machine().hazards().empty());
}

TEST(LocalApic, X2ApicInfoWithoutOutputsWritesNothing) {
  BootedScenario booted(
      R"({"machine": {"profile": {"x2apic_capable": true, "msrs": {"0x1B": "0xFEE00C00"}}}})");
  sim::Processor& cpu = booted.session.machine().processor(2);
  size_t writes = cpu.msr_writes.size();
  UINT32 id = 0;
  booted.session.machine().RunAs(2, [&] { id = GetLocalApicInfo(nullptr, nullptr); });
  EXPECT_EQ(id, cpu.apic_id());
  EXPECT_EQ(cpu.msr_writes.size(), writes);
}

} // namespace

// The ID the start-up code indexes ApTable with, as the driver reads it on the calling processor:
// the x2APIC ID of leaf 0xB where the processor has that leaf, else leaf 1's 8-bit initial APIC ID,
// which x2APIC IDs 1 and 257 share.
TEST(LocalApic, StartupApicIdIsTheX2ApicIdWhereLeaf0xBIsThere) {
  struct Case {
    const char* profile;
    UINT32 expected_for_257;
  };
  const Case cases[] = {
      {"{}", 257}, {R"({"max_standard_leaf": 10})", 1}, {R"({"cpuid": {"0xB": [0, 0, 0, 0]}})", 1}};
  for (const Case& c : cases) {
    sim::Scenario scenario =
        test::ScenarioWith(std::string(R"({"machine": {"profile": )") + c.profile + "}}");
    scenario.machine.processors[1].apic_id = 1;
    scenario.machine.processors[2].apic_id = 257;
    sim::Session session(test::EntryOnly(scenario));
    ASSERT_EQ(session.Boot(), 0u);
    UINT32 ids[2] = {};
    session.machine().RunAs(1, [&] { ids[0] = StartupApicId(); });
    session.machine().RunAs(2, [&] { ids[1] = StartupApicId(); });
    EXPECT_EQ(ids[0], 1u) << c.profile;
    EXPECT_EQ(ids[1], c.expected_for_257) << c.profile;
  }
}
