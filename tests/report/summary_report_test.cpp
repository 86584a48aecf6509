// The report opens with the outcome: entry status, processors, problems, exceptions, the hand-off
// and where to read on, in JSON and as the text report's first lines.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/report/report.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

using nlohmann::json;

// Boots a session, runs the scenario's actions, then builds the report from it while the session
// is still alive. The result of Boot is deliberately not asserted: a scenario whose entry fails
// must still yield a report.
json ReportOf(const sim::Scenario& scenario) {
  sim::Session session(scenario);
  session.Boot();
  session.RunActions();
  return sim::BuildReport(session);
}

struct SummaryCase {
  const char* name;
  const char* scenario; // overrides of the default scenario
  const char* entry;
  unsigned enabled, exceptions, stopped;
  const char* read_next; // a phrase of the line to read next
};

// Enabled and stopped are counted apart: the AP hit by vector 6 leaves 8 - 1 = 7 enabled and
// counts as stopped, while the AP lost at start-up also leaves 7 but 0 stopped.
const SummaryCase kCases[] = {
    {"Default", "{}", "EFI_SUCCESS", 8, 0, 0, "nothing went wrong"},
    {"ExceptionOnAnAp", R"({"actions":[{"do":"interrupt","cpu":2,"vector":6}]})", "EFI_SUCCESS", 7,
     1, 1, "an exception was reported"},
    {"EntryFails", R"({"firmware":{"absent_protocols":["platform_cpu"]}})", "EFI_NOT_FOUND", 0, 0,
     0, "the entry failed"},
    {"ApLostAtStartUp", R"({"machine":{"ap_faults":[{"processor":3,"stops_in_startup":true}]}})",
     "EFI_SUCCESS", 7, 0, 0, "not every processor is enabled"},
};

class SummaryReport : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryReport, TellsTheOutcomeAndWhereToReadOn) {
  const SummaryCase& c = GetParam();
  const json report = ReportOf(sim::LoadScenario(json::parse(c.scenario)));
  const json& summary = report["summary"];
  EXPECT_EQ(summary["entry_status_name"], c.entry);
  // Holds even for EntryFails, where 0 processors are enabled.
  EXPECT_EQ(summary["processors"]["machine"], 8);
  EXPECT_EQ(summary["processors"]["enabled"], c.enabled);
  EXPECT_EQ(summary["exceptions"], c.exceptions);
  EXPECT_EQ(summary["stopped_processors"], c.stopped);
  // Checked against the report's own list, so a case states no number of problems.
  EXPECT_EQ(summary["problems"], report["problems"].size());
  EXPECT_TRUE(summary["handoff"].is_null()) << "no hand-off was asked for";
  EXPECT_NE(summary["read_next"].get<std::string>().find(c.read_next), std::string::npos)
      << summary["read_next"];
  const std::string text = sim::RenderTextReport(report, {});
  // Searching backwards from position 0 can match only at the very start, so the summary must open
  // the text.
  EXPECT_EQ(text.rfind("Summary: entry " + std::string(c.entry) + ";", 0), 0u)
      << text.substr(0, 200);
  EXPECT_NE(text.find("Read next: "), std::string::npos);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Runs, SummaryReport, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SummaryReportHandOff, GivesTheHandOffsVerdict) {
  const json report =
      ReportOf(sim::LoadScenarioFile(std::string(SOURCE_DIR) + "/docs/examples/handoff.json"));
  EXPECT_EQ(report["summary"]["handoff"], "done, SMRAM copied");
  // The closing newline makes the verdict the end of its line.
  EXPECT_NE(sim::RenderTextReport(report, {}).find("; hand-off done, SMRAM copied\n"),
            std::string::npos);
}

} // namespace
