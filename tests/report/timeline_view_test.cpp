// Drawing part of a run: the option values that choose a window of time and the lanes, refused
// when malformed, and the picture they give: only those lanes and that stretch, the IPIs whose
// other end is not drawn shown leaving or entering rather than lost.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/report/poll_runs.h"
#include "sim/report/report.h"
#include "sim/report/timeline_svg.h"
#include "sim/report/timeline_view.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"
#include "tests/support/scenario_report.h"
#include "tests/support/svg_document.h"

namespace {

using nlohmann::json;
using test::SvgElement;

struct GoodWindow {
  const char* text;
  double from_us, to_us;
};

TEST(TimelineViewOptions, WindowIsTwoTimesInMicroseconds) {
  for (const GoodWindow& c : {GoodWindow{"53000:80000", 53000, 80000}, GoodWindow{"0:1", 0, 1},
                              GoodWindow{"12.5:13.125", 12.5, 13.125}}) {
    sim::TimelineView view;
    EXPECT_EQ(sim::ParseTimelineWindow(c.text, &view), "") << c.text;
    EXPECT_TRUE(view.windowed);
    EXPECT_DOUBLE_EQ(view.from_us, c.from_us) << c.text;
    EXPECT_DOUBLE_EQ(view.to_us, c.to_us) << c.text;
  }
}

TEST(TimelineViewOptions, MalformedWindowIsRefusedNamingTheOption) {
  for (const char* text : {"", ":", "5", "5:", ":5", "5:3", "4:4", "-1:3", "1:2:3", "a:b",
                           "1e3:2e3", "1.2345:2", " 1:2", "1:2 ", "0x10:0x20", "1,5:2"}) {
    sim::TimelineView view;
    const std::string problem = sim::ParseTimelineWindow(text, &view);
    EXPECT_EQ(problem.rfind("--timeline-window", 0), 0u) << "'" << text << "': " << problem;
    EXPECT_FALSE(view.windowed) << text;
  }
}

struct GoodLanes {
  const char* text;
  std::vector<int> lanes;
};

TEST(TimelineViewOptions, LanesAreNumbersAndRanges) {
  for (const GoodLanes& c : {GoodLanes{"0,1,5-9", {0, 1, 5, 6, 7, 8, 9}}, GoodLanes{"3", {3}},
                             GoodLanes{"7,2-3", {2, 3, 7}}, GoodLanes{"4-4", {4}}}) {
    sim::TimelineView view;
    EXPECT_EQ(sim::ParseTimelineLanes(c.text, &view), "") << c.text;
    EXPECT_EQ(view.lanes, c.lanes) << c.text;
    EXPECT_EQ(sim::LanesText(view.lanes), sim::LanesText(c.lanes));
  }
  EXPECT_EQ(sim::LanesText({0, 1, 5, 6, 7, 8, 9}), "0-1,5-9");
}

TEST(TimelineViewOptions, MalformedLanesAreRefusedNamingTheOption) {
  for (const char* text : {"", ",", "1,", ",1", "1,,2", "9-5", "1-", "-1", "1-2-3", "a", "1,1",
                           "1-3,2", " 1", "1 ", "100000", "0x3"}) {
    sim::TimelineView view;
    const std::string problem = sim::ParseTimelineLanes(text, &view);
    EXPECT_EQ(problem.rfind("--lanes", 0), 0u) << "'" << text << "': " << problem;
    EXPECT_TRUE(view.lanes.empty()) << text;
  }
}

// The default scenario's run, drawn in part.
class TimelineViewDrawing : public ::testing::Test {
protected:
  // Booted once for the suite.
  static const json& Report() {
    static const json report = test::ReportOfRun(sim::LoadScenario(json::object()));
    return report;
  }

  static std::unique_ptr<test::SvgDocument> Draw(const sim::TimelineView& view) {
    auto svg = std::make_unique<test::SvgDocument>(sim::RenderTimelineSvg(Report(), view));
    EXPECT_TRUE(svg->well_formed());
    return svg;
  }

  static std::vector<json> Ipis() {
    std::vector<json> ipis;
    for (const json& event : Report()["events"]) {
      if (event["kind"] == "ipi") {
        ipis.push_back(event);
      }
    }
    return ipis;
  }
};

// Only the lanes asked for; an IPI between two of them is a whole arrow, one to a lane left out
// leaves its sender's lane, one from a lane left out enters its target's, one between two lanes
// left out is not drawn.
TEST_F(TimelineViewDrawing, LanesLeftOutCutTheirArrows) {
  sim::TimelineView view;
  ASSERT_EQ(sim::ParseTimelineLanes("1,3-4", &view), "");
  std::unique_ptr<test::SvgDocument> svg = Draw(view);
  std::vector<SvgElement> lanes = svg->Select("//s:g[@class='lane']");
  ASSERT_EQ(lanes.size(), 3u);
  EXPECT_EQ(lanes[0].Int("data-cpu"), 1);
  EXPECT_EQ(lanes[1].Int("data-cpu"), 3);
  EXPECT_EQ(lanes[2].Int("data-cpu"), 4);
  size_t whole = 0, leaving = 0, entering = 0;
  for (const json& ipi : Ipis()) {
    const bool from = view.ShowsLane(ipi["cpu"].get<int>());
    for (const json& target : ipi["to"]) {
      const bool to = view.ShowsLane(target.get<int>());
      whole += from && to;
      leaving += from && !to;
      entering += !from && to;
    }
  }
  ASSERT_GT(entering, 0u) << "the BSP wakes the APs";
  EXPECT_EQ(svg->Select("//s:line[@data-to and not(@data-cut)]").size(), whole);
  EXPECT_EQ(svg->Select("//s:line[@data-to and @data-cut='leaves']").size(), leaving);
  EXPECT_EQ(svg->Select("//s:line[@data-to and @data-cut='enters']").size(), entering);
  for (const SvgElement& arrow : svg->Select("//s:line[@data-cut='enters']")) {
    EXPECT_NE(arrow.text.find("from cpu " + arrow.attributes.at("data-from") + " (not drawn)"),
              std::string::npos)
        << arrow.text;
  }
  for (const SvgElement& mark : svg->Select("//s:g[@data-cpu and @data-kind]")) {
    const int cpu = mark.Int("data-cpu");
    EXPECT_TRUE(cpu < 0 || view.ShowsLane(cpu)) << mark.text;
  }
  EXPECT_NE(svg->Select("/s:svg/s:title")[0].text.find("lanes 1,3-4 of 8 processors"),
            std::string::npos);
}

// Only the stretch asked for: the axis runs from its start to its end, everything drawn lies in
// it, each IPI inside it keeps its arrows, and a phase that began before it is drawn from the
// picture's left edge.
TEST_F(TimelineViewDrawing, WindowDrawsOnlyItsStretch) {
  std::vector<json> ipis = Ipis();
  ASSERT_GT(ipis.size(), 4u);
  // From between the first two IPIs to the fourth one.
  const double from = ipis[0]["t_us"].get<double>() + 5, to = ipis[3]["t_us"].get<double>();
  sim::TimelineView view;
  view.windowed = true;
  view.from_us = from;
  view.to_us = to;
  std::unique_ptr<test::SvgDocument> svg = Draw(view);
  std::vector<SvgElement> ticks = svg->Select("//s:text[@class='tick-label']");
  ASSERT_FALSE(ticks.empty());
  EXPECT_DOUBLE_EQ(ticks.front().Number("data-t-us"), from);
  for (const SvgElement& drawn : svg->Select("//*[@data-t-us]")) {
    EXPECT_GE(drawn.Number("data-t-us"), from - 1e-3) << drawn.text;
    EXPECT_LE(drawn.Number("data-t-us"), to + 1e-3) << drawn.text;
  }
  size_t inside = 0;
  for (const json& ipi : ipis) {
    const double t = ipi["t_us"].get<double>();
    inside += t >= from && t <= to ? ipi["to"].size() : 0;
  }
  EXPECT_GT(inside, 0u);
  EXPECT_EQ(svg->Select("//s:line[@data-to]").size(), inside);
  // Each lane's phases start at the left edge of the lanes, where the window begins.
  const double left = svg->Select("//s:g[@class='axis']/s:line")[0].Number("x1");
  for (const SvgElement& lane : svg->Select("//s:g[@class='lane']")) {
    std::vector<SvgElement> phases = svg->Select("//s:g[@class='lane' and @data-cpu='" +
                                                 lane.attributes.at("data-cpu") + "']/s:rect");
    ASSERT_FALSE(phases.empty()) << "cpu " << lane.attributes.at("data-cpu");
    EXPECT_NEAR(phases[0].Number("x"), left, 0.02);
    EXPECT_LE(phases[0].Number("data-t0-us"), from);
  }
  EXPECT_NE(svg->Select("/s:svg/s:title")[0].text.find(", " + sim::FormatMicroseconds(from) +
                                                       " to " + sim::FormatMicroseconds(to)),
            std::string::npos);
}

// What the run has decides the rest: a lane it has no processor for, a window after its end.
TEST_F(TimelineViewDrawing, ViewBeyondTheRunIsRefused) {
  sim::TimelineView lanes;
  ASSERT_EQ(sim::ParseTimelineLanes("0,8", &lanes), "");
  EXPECT_EQ(sim::CheckTimelineView(Report(), lanes),
            "--lanes: the run has no processor 8 (it has 8: 0-7)");
  ASSERT_EQ(sim::ParseTimelineLanes("0-7", &lanes), "");
  EXPECT_EQ(sim::CheckTimelineView(Report(), lanes), "");
  const json& events = Report()["events"];
  const double end = events.back()["t_us"].get<double>();
  sim::TimelineView late;
  late.windowed = true;
  late.from_us = end + 1e6;
  late.to_us = end + 2e6;
  EXPECT_EQ(sim::CheckTimelineView(Report(), late).rfind("--timeline-window: the run ends at", 0),
            0u);
  late.from_us = end - 10;
  EXPECT_EQ(sim::CheckTimelineView(Report(), late), "") << "an end past the run's is drawn to it";
}

} // namespace
