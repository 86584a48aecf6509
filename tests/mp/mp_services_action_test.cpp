// The scenario actions of the MP services and their report entries: for startup_all_aps and
// startup_this_ap the status, the processors the procedure ran on in order, the failed list and
// the wait event, including what happened in the background after the action returned; for the
// role actions the status and the BSP afterwards.
#include <gtest/gtest.h>

#include "driver/mp/dispatch_deadline.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

using nlohmann::json;

// Drives the MP services through JSON scenario actions and checks the entries they leave behind.
// RunScenario boots the scenario, brings the APs up, runs the actions and returns the report's
// actions array, where an entry's index is the action's place in the script. The report is built
// after the last action, so an entry also shows runs that ended and events that were signalled
// while later actions moved the clock. Two tests boot by hand instead: one to leave the protocol
// uninstalled, the other to catch the error an incomplete action throws.
class MpServicesActions : public test::MpServicesFixture {
protected:
  json RunScenario(const std::string& actions) {
    sim::Scenario scenario = test::ScenarioWith(R"({"actions": )" + actions + "}");
    BootScenario(scenario);
    // Installs the protocol the actions need; without this step a start-up action ends in
    // EFI_NOT_FOUND.
    BringUpBooted();
    session_->RunActions();
    EXPECT_TRUE(session_->errors.empty());
    return sim::BuildReport(*session_)["actions"];
  }
};

std::vector<uint64_t> Numbers(const json& list) {
  return list.get<std::vector<uint64_t>>();
}

TEST_F(MpServicesActions, EntriesShowRunsFailuresAndTheWaitEvent) {
  // The times are chosen so that the actions overlap. The first call gives up after 5000 us while
  // processor 3 works on for 20000 us. The single-thread call then takes 6 x 1000 us on the other
  // APs, which leaves processor 3 about 9000 us short of its end when the third action asks for
  // it. Advancing by 30000 us lets it finish, so the never_return call can use all seven APs
  // again.
  json actions = RunScenario(R"([
    {"do": "startup_this_ap", "cpu": 3, "duration_us": 20000, "timeout_us": 5000,
     "wait_event": true},
    {"do": "startup_all_aps", "procedure": "record", "duration_us": 1000,
     "single_thread": true},
    {"do": "startup_this_ap", "cpu": 3, "duration_us": 10},
    {"do": "advance_clock", "us": 30000},
    {"do": "startup_all_aps", "procedure": "never_return", "timeout_us": 4000,
     "wait_event": true},
    {"do": "advance_clock", "us": 1000}
  ])");
  ASSERT_EQ(actions.size(), 6u);

  const json& timed_out = actions[0];
  EXPECT_EQ(timed_out["status"], EFI_TIMEOUT);
  EXPECT_EQ(Numbers(timed_out["ran_on"]), (std::vector<uint64_t>{3}));
  // A null end_us marks a run that has not ended; reading it as a double would throw, hence the
  // assertion first.
  ASSERT_FALSE(timed_out["runs"][0]["end_us"].is_null()) << "finished in the background";
  EXPECT_EQ(timed_out["runs"][0]["end_us"].get<double>() -
                timed_out["runs"][0]["start_us"].get<double>(),
            20000.0);
  EXPECT_TRUE(timed_out["wait_event"]["signalled"].get<bool>());
  // The event follows the end of the procedure, not the time-out that the caller saw earlier.
  EXPECT_GE(timed_out["wait_event"]["signalled_at_us"].get<double>(),
            timed_out["runs"][0]["end_us"].get<double>());
  EXPECT_FALSE(timed_out.contains("failed_cpu_list")) << "StartupThisAP has no such list";

  const json& single = actions[1];
  EXPECT_EQ(single["status"], EFI_SUCCESS);
  EXPECT_EQ(Numbers(single["ran_on"]), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7}));
  // Processor 3 is busy with the first action, so the call skips it and lists it as failed, yet
  // still succeeds.
  EXPECT_EQ(Numbers(single["failed_cpu_list"]), (std::vector<uint64_t>{3}));
  // An action that asked for no event has null here, unlike one whose event exists but was not
  // signalled, as in the never_return entry below.
  EXPECT_TRUE(single["wait_event"].is_null());

  EXPECT_EQ(actions[2]["status"], EFI_INVALID_PARAMETER) << "processor 3 was still busy";
  EXPECT_TRUE(actions[2]["ran_on"].empty());

  const json& forever = actions[4];
  EXPECT_EQ(forever["status"], EFI_TIMEOUT);
  EXPECT_EQ(forever["ran_on"].size(), 7u);
  // Index 6 is the last of the seven runs. A procedure that does not return leaves its end open
  // and so its event unsignalled, even after the clock has moved on.
  EXPECT_TRUE(forever["runs"][6]["end_us"].is_null());
  EXPECT_FALSE(forever["wait_event"]["signalled"].get<bool>());
  EXPECT_TRUE(forever["wait_event"]["signalled_at_us"].is_null());
}

// The driver's background timer fires at every period inside one long advance of the clock, so a
// StartupAllAPs carried on in the background signals its caller's event within one period of the
// last AP's end, not at the end of the advance.
TEST_F(MpServicesActions, TheBackgroundTimerSignalsTheWaitEventWithinAPeriodOfTheLastEnd) {
  json actions = RunScenario(R"([
    {"do": "startup_all_aps", "duration_us": 2000, "timeout_us": 4000, "wait_event": true},
    {"do": "advance_clock", "us": 5000}])");
  const json& all = actions[0];
  // Work is carried on in the background only after a time-out, so any other status would make the
  // rest of the test meaningless.
  ASSERT_EQ(all["status"], EFI_TIMEOUT);
  ASSERT_TRUE(all["wait_event"]["signalled"].get<bool>()) << all;
  // The APs need not end together, and the event waits for the slowest, so the latest end is the
  // one to measure from.
  double last_end = 0;
  for (const json& run : all["runs"]) {
    ASSERT_FALSE(run["end_us"].is_null()) << run;
    last_end = std::max(last_end, run["end_us"].get<double>());
  }
  const double signalled = all["wait_event"]["signalled_at_us"].get<double>();
  // UEFI timer periods count units of 100 ns, ten to a microsecond. Dividing by 10.0 keeps the
  // fraction: 25 units would give 2.5 us.
  constexpr double kBackgroundPeriodUs = BackgroundTimerPeriod / 10.0;
  EXPECT_GE(signalled, last_end);
  EXPECT_LE(signalled, last_end + kBackgroundPeriodUs) << all;
}

TEST_F(MpServicesActions, TextReportListsTheRuns) {
  // Time-out 0 waits until the procedure ends, so the 50 us run completes inside the call, nothing
  // is left for the background and the event stays unsignalled.
  RunScenario(R"([{"do": "startup_this_ap", "cpu": 2, "duration_us": 50, "wait_event": true}])");
  std::string text = sim::RenderTextReport(sim::BuildReport(*session_));
  EXPECT_NE(text.find("startup_this_ap: EFI_SUCCESS (processor 2, record 50 us, timeout 0 us, "
                      "wait event)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    ran on: 2 (from "), std::string::npos) << text;
  EXPECT_NE(text.find("    wait event: not signalled"), std::string::npos) << text;
}

TEST_F(MpServicesActions, WithoutTheProtocolTheActionsFailCleanly) {
  // RunScenario is no use here because it would install the protocol. The first failure does not
  // stop the script: both actions leave a result.
  BootScenario(test::ScenarioWith(
      R"({"actions": [{"do": "startup_all_aps"}, {"do": "startup_this_ap", "cpu": 1}]})"));
  session_->RunActions();
  ASSERT_EQ(session_->action_results.size(), 2u);
  EXPECT_EQ(session_->action_results[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(session_->action_results[1].status, EFI_NOT_FOUND);
}

// The role actions: switch_bsp reports the BSP after the call, send_ipi what the target did.
TEST_F(MpServicesActions, EntriesShowTheStatusAndTheBspAfterASwitch) {
  // Order matters, since the later actions depend on the roles set by the earlier ones: processor
  // 5 becomes the BSP and processor 0 is disabled, then processor 2 is disabled as well. The last
  // action shows the sum of it: of 0 to 7, taking away 0, 2 and 5 leaves 1, 3, 4, 6 and 7.
  json actions = RunScenario(R"([
    {"do": "switch_bsp", "cpu": 0},
    {"do": "switch_bsp", "cpu": 5, "enable_old_bsp": false},
    {"do": "enable_disable_ap", "cpu": 2, "enable": false, "health": {"flags": 3, "test_status": 9}},
    {"do": "enable_disable_ap", "cpu": 5},
    {"do": "send_ipi", "cpu": 3, "vector": 64, "delivery_mode": 2},
    {"do": "send_ipi", "cpu": 3, "vector": 256},
    {"do": "startup_all_aps"}
  ])");
  ASSERT_EQ(actions.size(), 7u);
  EXPECT_EQ(actions[0]["status"], EFI_INVALID_PARAMETER) << "processor 0 is the BSP";
  EXPECT_EQ(actions[1]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[1]["bsp_number"], 5);
  EXPECT_EQ(actions[1]["bsp_apic_id"], machine().processor(5).apic_id());
  // Comparing with a one-element list also catches an old BSP that still has its flag on.
  EXPECT_EQ(actions[1]["bsp_flag_on"], json::array({5}));
  EXPECT_EQ(actions[1]["machine_bsp"], 5);
  EXPECT_NE(actions[1]["detail"].get<std::string>().find("the BSP is processor 5"),
            std::string::npos)
      << actions[1]["detail"];
  EXPECT_EQ(actions[2]["status"], EFI_SUCCESS);
  EXPECT_EQ(actions[3]["status"], EFI_INVALID_PARAMETER) << "processor 5 is the BSP now";
  EXPECT_EQ(actions[4]["status"], EFI_SUCCESS);
  EXPECT_NE(actions[4]["detail"].get<std::string>().find("not modelled"), std::string::npos)
      << actions[4]["detail"];
  // Vector 256 is one past 255, the largest an 8-bit interrupt vector can hold.
  EXPECT_EQ(actions[5]["status"], EFI_INVALID_PARAMETER);
  EXPECT_EQ(actions[6]["ran_on"], json::array({1, 3, 4, 6, 7}))
      << "the old BSP and processor 2 are disabled";
}

TEST_F(MpServicesActions, SwitchBspNeedsAProcessorNumber) {
  sim::Scenario scenario =
      test::ScenarioWith(R"({"actions": [{"do": "switch_bsp", "enable_old_bsp": true}]})");
  BootScenario(scenario);
  BringUpBooted();
  try {
    session_->RunActions();
    // Reached only if RunActions returns normally; an exception of another type escapes the catch
    // and fails the test too.
    ADD_FAILURE() << "a switch_bsp without cpu was run";
  } catch (const sim::ScenarioError& error) {
    // The error names the missing member by its path, with the action's index counted from 0.
    EXPECT_EQ(error.member(), "actions[0].cpu") << error.what();
  }
  // The refused action must not have moved the BSP role from processor 0.
  EXPECT_EQ(MpBspNumber(), 0u);
}

} // namespace
