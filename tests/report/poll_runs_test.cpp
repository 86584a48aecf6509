// Runs of polls: identical stalls of one processor, back to back, are one run whatever the
// others do meanwhile; the text log writes a run as one line with its count and span and the
// timeline draws it as one stall, compressed like any long wait, while the JSON keeps every stall.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/report/event_report.h"
#include "sim/report/poll_runs.h"
#include "sim/report/report.h"
#include "sim/report/timeline_svg.h"
#include "sim/report/trace_events.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"
#include "tests/support/scenario_report.h"
#include "tests/support/svg_document.h"

namespace {

using nlohmann::json;

json Stall(double t_us, int cpu, double us) {
  return {
      {"t_us", t_us}, {"cpu", cpu}, {"kind", "stall"}, {"service", "boot_services"}, {"us", us}};
}

json Other(double t_us, json cpu, const char* kind) {
  return {{"t_us", t_us}, {"cpu", cpu}, {"kind", kind}};
}

json Folded(json stall, uint64_t more, double until_us) {
  stall["repeated_after"] = more;
  stall["repeated_until_us"] = until_us;
  return stall;
}

struct PollRunCase {
  const char* name;
  json events;
  std::vector<uint64_t> polls; // by event
  double first_end_us;         // where the first event's run ends
};

const std::vector<PollRunCase>& PollRunCases() {
  static const std::vector<PollRunCase> cases = {
      {"BackToBack", {Stall(0, 0, 500), Stall(500, 0, 500), Stall(1000, 0, 500)}, {3, 0, 0}, 1500},
      {"OthersActMeanwhile",
       {Stall(0, 0, 500), Other(200, 1, "ap_state"), Other(300, nullptr, "action"),
        Stall(500, 0, 500)},
       {2, 1, 1, 0},
       1000},
      {"OwnEventEndsTheRun",
       {Stall(0, 0, 500), Other(500, 0, "ipi"), Stall(500, 0, 500)},
       {1, 1, 1},
       500},
      {"OtherLengthEndsTheRun", {Stall(0, 0, 500), Stall(500, 0, 100)}, {1, 1}, 500},
      {"GapEndsTheRun", {Stall(0, 0, 500), Stall(600, 0, 500)}, {1, 1}, 500},
      {"FoldedRepeatsCount", {Stall(0, 0, 500), Folded(Stall(500, 0, 500), 3, 2000)}, {5, 0}, 2500},
      {"EachProcessorItsOwnRun",
       {Stall(0, 0, 500), Stall(0, 1, 500), Stall(500, 0, 500), Stall(500, 1, 500)},
       {2, 2, 0, 0},
       1000},
  };
  return cases;
}

class PollRunsTable : public ::testing::TestWithParam<PollRunCase> {};

TEST_P(PollRunsTable, FindsTheRuns) {
  const PollRunCase& c = GetParam();
  std::vector<sim::PollRun> runs = sim::PollRuns(c.events);
  ASSERT_EQ(runs.size(), c.polls.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].polls, c.polls[i]) << "event " << i;
  }
  EXPECT_DOUBLE_EQ(runs[0].end_us, c.first_end_us);
}

// The text log has one line for each event that is no later poll of a run, the run's saying how
// many polls it holds and where it ends; the JSON's folded repeats are counted in, not shown.
TEST_P(PollRunsTable, TextWritesARunAsOneLine) {
  const PollRunCase& c = GetParam();
  const std::string text = sim::RenderEventsText({{"events", c.events}});
  size_t lines = 0, expected = 0;
  for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at + 1)) {
    ++lines;
  }
  for (uint64_t polls : c.polls) {
    expected += polls != 0;
  }
  EXPECT_EQ(lines, expected) << text;
  EXPECT_EQ(text.find("repeated_after"), std::string::npos) << text;
  if (c.polls[0] > 1) {
    EXPECT_NE(text.find("  " + std::to_string(c.polls[0]) + " in a row until " +
                        sim::FormatMicroseconds(c.first_end_us) + ", " +
                        sim::FormatMicroseconds(c.first_end_us) + " in all"),
              std::string::npos)
        << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PollRunsTable, ::testing::ValuesIn(PollRunCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An AP that stops in its start-up keeps the BSP polling for a second, in 500 us stalls.
class StoppedApPolls : public ::testing::Test {
protected:
  // Booted once for the suite.
  static const json& Report() {
    static const json report = test::ReportOfRun(sim::LoadScenario(json::parse(
        R"({"machine": {"ap_faults": [{"processor": 3, "stops_in_startup": true}]}})")));
    return report;
  }

  // The BSP's 500 us polls as the JSON has them: their entries, the stalls they stand for and
  // where the last ends.
  static void JsonPolls(size_t* entries, uint64_t* stalls, double* first_us, double* end_us) {
    *entries = 0;
    *stalls = 0;
    for (const json& event : Report()["events"]) {
      if (event["kind"] == "stall" && event["cpu"] == 0 && event["us"] == 500) {
        *first_us = *entries == 0 ? event["t_us"].get<double>() : *first_us;
        ++*entries;
        *stalls += 1 + event.value("repeated_after", uint64_t{0});
        *end_us = event.value("repeated_until_us", event["t_us"].get<double>()) + 500;
      }
    }
  }
};

TEST_F(StoppedApPolls, TextHasOneLineForTheWholeRunAndJsonKeepsEveryStall) {
  size_t entries;
  uint64_t stalls;
  double first, end;
  JsonPolls(&entries, &stalls, &first, &end);
  EXPECT_GT(entries, 100u) << "the JSON keeps the stalls as recorded";
  ASSERT_GT(end - first, 900000) << "about a second of polls";
  EXPECT_EQ(stalls, static_cast<uint64_t>((end - first) / 500)) << "back to back";
  const std::string text = sim::RenderEventsText(Report());
  size_t lines = 0;
  for (const char* poll : {"us 500\n", "us 500  "}) {
    for (size_t at = text.find(poll); at != std::string::npos; at = text.find(poll, at + 1)) {
      ++lines;
    }
  }
  EXPECT_EQ(lines, 1u) << text.substr(0, 4000);
  EXPECT_NE(text.find("us 500  " + std::to_string(stalls) + " in a row until " +
                      sim::FormatMicroseconds(end) + ", " + sim::FormatMicroseconds(end - first) +
                      " in all"),
            std::string::npos);
}

// The run is one stall of the BSP's lane, and compressed stretches make up nearly all of it.
TEST_F(StoppedApPolls, PictureDrawsTheRunAsOneCompressedStall) {
  size_t entries;
  uint64_t stalls;
  double first, end;
  JsonPolls(&entries, &stalls, &first, &end);
  test::SvgDocument svg(sim::RenderTimelineSvg(Report()));
  ASSERT_TRUE(svg.well_formed());
  std::vector<test::SvgElement> stall =
      svg.Select("//s:g[@data-cpu='0']/s:rect[@data-phase='stall' and @data-label='" +
                 std::to_string(stalls) + " polls of 500 us']");
  ASSERT_EQ(stall.size(), 1u);
  EXPECT_NEAR(stall[0].Number("data-t0-us"), first, 1e-3);
  EXPECT_NEAR(stall[0].Number("data-t1-us"), end, 1e-3);
  double compressed_us = 0;
  for (const test::SvgElement& gap : svg.Select("//s:g[@class='compressed']")) {
    const double from = gap.Number("data-from-us"), to = gap.Number("data-to-us");
    if (from >= first - 1e-3 && to <= end + 1e-3) {
      compressed_us += to - from;
    }
  }
  EXPECT_GT(compressed_us, 0.95 * (end - first));
  EXPECT_LT(stall[0].Number("width"), 0.5 * svg.Select("/s:svg")[0].Number("width"))
      << "not to scale over most of the picture";
}

// The trace has the run as one stall of the BSP's track too.
TEST_F(StoppedApPolls, TraceHasTheRunAsOneStall) {
  size_t entries;
  uint64_t stalls;
  double first, end;
  JsonPolls(&entries, &stalls, &first, &end);
  const json trace = sim::TraceEventsJson(Report());
  size_t found = 0;
  for (const json& event : trace["traceEvents"]) {
    if (event.value("cat", "") == "stall" && event.value("tid", -1) == 0 &&
        event["ts"].get<double>() >= first - 1e-3 && event["ts"].get<double>() < end) {
      ++found;
      EXPECT_EQ(event["name"], std::to_string(stalls) + " polls of 500 us");
      EXPECT_NEAR(event["dur"].get<double>(), end - first, 1e-3);
    }
  }
  EXPECT_EQ(found, 1u);
}

} // namespace
