// The real start-up code run on an emulated processor at every AP wake-up of a scenario, beside the
// simulator's steps: the default boot agrees at every wake-up, and a start-up code that disagrees
// with the simulator (a byte of the buffer changed in the emulated processor's copy only) is a
// problem of the report that names the register.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/mp/wake_up_buffer.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/startup_check.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

struct EmulatedRun {
  nlohmann::json report;
  uint64_t wake_ups = 0; // start-up IPIs the APs answered
  uint64_t compared = 0; // of those, compared with the emulated run
};

EmulatedRun BootWithStartupCheck(const nlohmann::json& startup_check) {
  nlohmann::json overrides = {{"machine", {{"startup_check", startup_check}}}};
  sim::Session session(sim::LoadScenario(overrides));
  const uint64_t compared_before = sim::StartupComparison::Compared();
  session.Boot();
  session.RunActions();
  EmulatedRun run;
  run.compared = sim::StartupComparison::Compared() - compared_before;
  for (size_t k = 1; k < session.machine().processor_count(); ++k) {
    run.wake_ups += sim::LocalApicDevice::Active()->startups(k).size();
  }
  run.report = sim::BuildReport(session);
  return run;
}

nlohmann::json Patch(uint64_t offset, uint8_t value) {
  return {{"emulated_buffer_patches", {{{"offset", offset}, {"value", value}}}}};
}

// The offset in the start-up code of the first run of these bytes.
uint64_t CodeOffsetOf(std::initializer_list<uint8_t> bytes) {
  const uint8_t* code = ApStartupCode;
  const uint8_t* found = std::search(code, code + ApStartupCodeLength, bytes.begin(), bytes.end());
  return uint64_t(found - code);
}

TEST(StartupEmulation, DefaultBootAgreesAtEveryWakeUp) {
  const EmulatedRun run = BootWithStartupCheck({{"enabled", true}});
  EXPECT_TRUE(run.report["problems"].empty()) << run.report["problems"];
  EXPECT_FALSE(sim::ReportFailed(run.report));
  // The counting wake-up, the start-up procedure and the feature steps of every AP at least.
  EXPECT_GE(run.wake_ups, 3u * 7);
  EXPECT_EQ(run.compared, run.wake_ups);
}

TEST(StartupEmulation, TurnedOffComparesNothing) {
  nlohmann::json off = Patch(0xC11, 0x40);
  off["enabled"] = false;
  const EmulatedRun run = BootWithStartupCheck(off);
  EXPECT_TRUE(run.report["problems"].empty()) << run.report["problems"];
  EXPECT_GT(run.wake_ups, 0u);
  EXPECT_EQ(run.compared, 0u);
}

struct DisagreementCase {
  const char* name;
  uint64_t offset;
  uint8_t value;
  const char* named; // what the problem must name
};

class StartupDisagreement : public testing::TestWithParam<DisagreementCase> {};

TEST_P(StartupDisagreement, IsAProblemNamingTheRegister) {
  const DisagreementCase& c = GetParam();
  ASSERT_LT(c.offset, WakeUpBufferSize) << "the bytes were not found in the start-up code";
  const EmulatedRun run = BootWithStartupCheck(Patch(c.offset, c.value));
  EXPECT_TRUE(sim::ReportFailed(run.report));
  ASSERT_FALSE(run.report["problems"].empty());
  for (const nlohmann::json& problem : run.report["problems"]) {
    const std::string text = problem.get<std::string>();
    EXPECT_NE(text.find("the start-up code run on an emulated processor"), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
  }
}

// Data the code reads: the stack size (its second byte: 0x8000 becomes 0x4000), the IDT copy's
// limit, the page-table base (its low byte: the cache bits PWT and PCD set on the firmware's
// tables), the counting flag (the emulated processor does not count itself)
// and the number of the stack slot. Code: the CR4 bits the protected-mode part sets (OR AX, 0x620
// loses bit 10), the selector its 64-bit part loads into DS, ES and SS (MOV AX, 0x30), and the
// target of the far jump into 64-bit code.
INSTANTIATE_TEST_SUITE_P(
    Patches, StartupDisagreement,
    testing::Values(
        DisagreementCase{"StackSize", 0xC11, 0x40, "RSP 0x"},
        DisagreementCase{"IdtLimit", 0xC2A, 0x07, "IDTR limit 0xf07 where the simulator has"},
        DisagreementCase{"PageTables", 0xC38, 0x18,
                         "CR3 0x7f6fa018 where the simulator has 0x7f6fa000"},
        DisagreementCase{"CountingFlag", 0xC3C, 0x00, "of the buffer 0x0 where the simulator"},
        DisagreementCase{"StackSlotNumber", 0xC48, 0x05, "halts at"},
        DisagreementCase{"Cr4Bits", CodeOffsetOf({0x66, 0x0D, 0x20, 0x06}) + 3, 0x02,
                         "CR4 0x220 where the simulator has 0x620"},
        DisagreementCase{"DataSelector", CodeOffsetOf({0x66, 0xB8, 0x30, 0x00}) + 2, 0x18,
                         "DS 0x18 where the simulator has 0x30"},
        DisagreementCase{"LongModeTarget", ProtectedToLongJumpOffset + ProtectedToLongTargetOffset,
                         0xBD, "takes exception"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
