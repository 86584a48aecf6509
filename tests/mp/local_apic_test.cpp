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
    // A constructor cannot use ASSERT_, which returns from the function, so after a failed boot
    // the test body still runs.
    EXPECT_EQ(session.Boot(), 0u);
  }
  sim::Session session;
};

// RunAs makes the chosen processor the caller, so each pass must give that processor's own ID from
// the same base address. The starting values differ from the expected ones, so an output left
// unwritten shows.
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
  // Bit 11 enables the APIC and bit 10 selects x2APIC mode. 0xC00 has both, 0x800 just the first
  // and 0x400 just the second.
  const Case cases[] = {{"0xFEE00C00", TRUE}, {"0xFEE00800", FALSE}, {"0xFEE00400", FALSE}};
  for (const Case& c : cases) {
    BootedScenario booted(
        std::string(R"({"machine": {"profile": {"x2apic_capable": true, "msrs": {"0x1B": ")") +
        c.apic_base + R"("}}}})");
    // 2 is neither TRUE nor FALSE, so a result that was never assigned fails in every case.
    BOOLEAN x2apic = 2;
    booted.session.machine().RunAs(1, [&] { x2apic = IsX2ApicEnabled(); });
    EXPECT_EQ(x2apic, c.x2apic) << c.apic_base;
  }
}

// The base MSR starts with bit 11 clear. GetLocalApicInfo must set it, leave it set, and still
// report the base without the enable bit. The version pointer is null here, so each output is
// optional on its own.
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
  // Setup may already have written MSRs, so the count is compared with its value just before the
  // call. An APIC that is already enabled needs no write to its base MSR.
  size_t writes = cpu.msr_writes.size();
  UINT32 id = 0;
  booted.session.machine().RunAs(2, [&] { id = GetLocalApicInfo(nullptr, nullptr); });
  EXPECT_EQ(id, cpu.apic_id());
  EXPECT_EQ(cpu.msr_writes.size(), writes);
}

} // namespace
