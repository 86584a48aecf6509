// Every cpusim run ends: a driver that waits for ever meets the virtual-time limit, processors that
// answer late or spin for ever do not hold up power-off, and the role exchange lets time pass.
// Each run is a child process under a wall-clock guard, so that a run that would hang fails the
// test instead of hanging the suite.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "tests/support/scenario_report.h"
#include "tests/support/command_output.h"

namespace {

// What `timeout` exits with when the guard ended the run.
constexpr int kGuardExpired = 124;

using GuardedRun = test::CommandOutput;

GuardedRun RunCpusimGuarded(const std::string& arguments) {
  return test::RunCommandLine("timeout -k 5 90 " + std::string(CPUSIM_PATH) + " " + arguments +
                              " 2>/dev/null");
}

std::string WriteRunScenario(const std::string& name, const std::string& text) {
  std::string path =
      testing::TempDir() + "/runs_end_" + name + "_" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << text;
  return path;
}

nlohmann::json JsonReport(const GuardedRun& run) {
  return nlohmann::json::parse(run.output, nullptr, false);
}

// The one problem that names the limit, or "".
std::string LimitProblem(const nlohmann::json& report) {
  for (const nlohmann::json& problem : report["problems"]) {
    std::string text = problem.get<std::string>();
    if (text.find("virtual-time limit") != std::string::npos) {
      return text;
    }
  }
  return "";
}

// A procedure that never returns, waited for without a time-out: the driver rightly waits for
// ever, the run stops at the limit and says what each processor was doing.
TEST(CpusimRunsEnd, WaitForEverStopsAtTheGivenVirtualTimeLimit) {
  std::string path = WriteRunScenario("never_return", R"({"actions": [
      {"do": "startup_this_ap", "cpu": 1, "procedure": "never_return", "timeout_us": 0},
      {"do": "advance_clock", "us": 5}]})");
  GuardedRun run = RunCpusimGuarded(path + " --json --max-virtual-seconds 3");
  ASSERT_NE(run.exit_code, kGuardExpired);
  EXPECT_EQ(run.exit_code, 1);
  nlohmann::json report = JsonReport(run);
  ASSERT_TRUE(report.is_object()) << run.output;
  std::string problem = LimitProblem(report);
  EXPECT_NE(problem.find("limit of 3 s"), std::string::npos) << problem;
  EXPECT_NE(problem.find("in actions[0]"), std::string::npos) << problem;
  EXPECT_NE(problem.find("processor 0 (the BSP) runs the driver's code"), std::string::npos)
      << problem;
  EXPECT_NE(problem.find("processor 1 runs a procedure, asleep until power-off"), std::string::npos)
      << problem;
  EXPECT_NE(problem.find("processor 2 halted"), std::string::npos) << problem;
  // The BSP's last event is its poll, repeated up to the limit.
  EXPECT_NE(problem.find(R"(stall {"service":"boot_services","us":160} at )"), std::string::npos)
      << problem;
  EXPECT_NE(problem.find("times more until 2999"), std::string::npos) << problem;
  ASSERT_EQ(report["actions"].size(), 2u);
  EXPECT_EQ(report["actions"][0]["detail"], "stopped at the virtual-time limit");
  EXPECT_EQ(report["actions"][1]["detail"], "not run: the run reached its virtual-time limit");
  // The clock stopped at the limit, not past it, and the endless poll is kept once in a
  // thousand-fold run of stalls with a count of the rest.
  const nlohmann::json& events = report["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_LE(events.back()["t_us"].get<double>(), 3e6);
  EXPECT_LT(events.size(), 5000u);
  size_t repeated = 0;
  for (const nlohmann::json& event : events) {
    if (event.contains("repeated_after")) {
      repeated++;
      EXPECT_EQ(event["cpu"], 0);
      EXPECT_EQ(event["kind"], "stall");
      EXPECT_GT(event["repeated_until_us"].get<double>(), 2.9e6);
    }
  }
  EXPECT_EQ(repeated, 1u);
}

// Without the option the limit is ten virtual minutes.
TEST(CpusimRunsEnd, DefaultLimitIsTenVirtualMinutes) {
  std::string path = WriteRunScenario("long_advance",
                                      R"({"actions": [{"do": "advance_clock", "us": 700000000}]})");
  GuardedRun run = RunCpusimGuarded(path + " --json");
  ASSERT_NE(run.exit_code, kGuardExpired);
  EXPECT_EQ(run.exit_code, 1);
  nlohmann::json report = JsonReport(run);
  ASSERT_TRUE(report.is_object()) << run.output;
  EXPECT_NE(LimitProblem(report).find("limit of 600 s"), std::string::npos) << run.output;

  GuardedRun longer = RunCpusimGuarded(path + " --json --max-virtual-seconds 701");
  EXPECT_EQ(longer.exit_code, 0) << longer.output;
}

TEST(CpusimRunsEnd, LimitMustBeAWholePositiveNumberOfSeconds) {
  for (const char* value : {"0", "-1", "1.5", "ten", "", "18446744074"}) {
    GuardedRun run = RunCpusimGuarded(std::string("--max-virtual-seconds '") + value + "'");
    EXPECT_EQ(run.exit_code, 2) << "'" << value << "'";
  }
  EXPECT_EQ(RunCpusimGuarded("--max-virtual-seconds").exit_code, 2);
}

// An AP that answers its start-up IPI after the driver gave up on it is still on its way when the
// machine powers off; the exit must not wait on it for ever, whichever thread comes first.
TEST(CpusimRunsEnd, LateApDoesNotHoldUpPowerOff) {
  const char* const scenarios[] = {
      R"({"machine": {"ap_faults": [{"processor": 7, "answers_after_us": 100000}]}})",
      R"({"machine": {"ap_faults": [{"processor": 7, "answers_after_us": 200000}]}})",
      R"({"machine": {"ap_faults": [{"processor": 7, "answers_after_us": 500000}]},
          "actions": [{"do": "install_handoff_trigger"}]})",
  };
  int index = 0;
  for (const char* text : scenarios) {
    std::string path = WriteRunScenario("late_ap_" + std::to_string(index++), text);
    for (int attempt = 0; attempt < 3; ++attempt) {
      GuardedRun run = RunCpusimGuarded(path + " --json");
      ASSERT_NE(run.exit_code, kGuardExpired) << text;
      EXPECT_TRUE(JsonReport(run).is_object()) << text;
    }
  }
}

// An AP stops on a #GP while it holds the driver's lock and the others spin on the lock for good:
// cpusim still prints its report and exits.
TEST(CpusimRunsEnd, ProcessorsSpinningForEverDoNotHoldUpTheReport) {
  std::string path = WriteRunScenario(
      "mtrr_fault", R"({"machine": {"profile": {"mtrrs": {"enabled": true, "default_type": 2}}}})");
  GuardedRun run = RunCpusimGuarded(path + " --json");
  ASSERT_NE(run.exit_code, kGuardExpired);
  EXPECT_EQ(run.exit_code, 1);
  nlohmann::json report = JsonReport(run);
  ASSERT_TRUE(report.is_object()) << run.output;
  EXPECT_FALSE(report["problems"].empty());
}

// The new BSP answers its start-up IPI 200 us late: the old BSP's wait in the exchange lets
// virtual time pass, so the target arrives and the switch completes.
TEST(CpusimRunsEnd, RoleExchangeWithALateTargetCompletes) {
  std::string path = WriteRunScenario("late_switch", R"({
      "machine": {"ap_faults": [{"processor": 3, "answers_after_us": 200}]},
      "actions": [{"do": "switch_bsp", "cpu": 3}]})");
  GuardedRun run = RunCpusimGuarded(path + " --json");
  ASSERT_NE(run.exit_code, kGuardExpired);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  nlohmann::json report = JsonReport(run);
  ASSERT_TRUE(report.is_object()) << run.output;
  ASSERT_EQ(report["actions"].size(), 1u);
  EXPECT_EQ(report["actions"][0]["status"], 0);
  EXPECT_EQ(report["actions"][0]["bsp_number"], 3);
}

} // namespace

namespace {

// Ten thousand actions run, each reported with what its own IPI did (the cost of an action does
// not grow with the actions before it: see the report of that change for the measurements).
TEST(CpusimRunsEnd, TenThousandSendIpiActionsEachReportTheirOwnIpi) {
  nlohmann::json actions = nlohmann::json::array();
  for (int i = 0; i < 10000; ++i) {
    actions.push_back({{"do", "send_ipi"}, {"cpu", 1 + i % 7}, {"vector", 0x40 + i % 2}});
  }
  std::string path = WriteRunScenario("many_ipis", nlohmann::json({{"actions", actions}}).dump());
  GuardedRun run = RunCpusimGuarded(path + " --json");
  ASSERT_NE(run.exit_code, kGuardExpired);
  EXPECT_EQ(run.exit_code, 0);
  nlohmann::json report = JsonReport(run);
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["actions"].size(), 10000u);
  for (int i : {0, 1, 5001, 9999}) {
    const nlohmann::json& action = report["actions"][i];
    EXPECT_EQ(action["status"], 0) << i;
    EXPECT_EQ(action["detail"].get<std::string>().rfind("processor " + std::to_string(1 + i % 7) +
                                                            ", vector " +
                                                            std::to_string(0x40 + i % 2),
                                                        0),
              0u)
        << action;
  }
}

} // namespace

namespace {

// The report without the host addresses of the driver's functions.
nlohmann::json WithoutHostAddresses(nlohmann::json report) {
  report["events"] = test::EventsWithoutHostAddresses(report["events"]);
  return report;
}

// Seven APs start at one instant and ask for MpLock together: they take it in the order of their
// index, and the log orders what they did at that instant by processor, so two runs are one.
TEST(CpusimRunsEnd, TwoRunsOfOneScenarioGiveTheSameReport) {
  GuardedRun first = RunCpusimGuarded("--json");
  ASSERT_EQ(first.exit_code, 0);
  const nlohmann::json expected = WithoutHostAddresses(JsonReport(first));
  for (int run = 0; run < 3; ++run) {
    GuardedRun again = RunCpusimGuarded("--json");
    ASSERT_EQ(again.exit_code, 0);
    const nlohmann::json seen = WithoutHostAddresses(JsonReport(again));
    ASSERT_EQ(seen["events"].size(), expected["events"].size());
    for (size_t i = 0; i < seen["events"].size(); ++i) {
      ASSERT_EQ(seen["events"][i], expected["events"][i]) << "event " << i;
    }
    EXPECT_EQ(seen, expected);
  }
  std::vector<int> takers;
  for (const nlohmann::json& event : expected["events"]) {
    if (event["kind"] == "lock_taken" && event["t_us"] == 53330.0) {
      takers.push_back(event["cpu"].get<int>());
    }
  }
  EXPECT_EQ(takers, (std::vector<int>{1})) << "the first AP in turn takes MpLock first";
}

} // namespace
