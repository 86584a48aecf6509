// The timeline picture read back as XML and checked against the event log it was drawn from:
// its lanes, its phases, the IPI arrows, the hazard marks and the compressed idle stretches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "driver/mp/local_apic.h"
#include "sim/report/event_report.h"
#include "sim/report/report.h"
#include "sim/report/timeline_axis.h"
#include "sim/report/timeline_lanes.h"
#include "sim/report/timeline_svg.h"
#include "tests/mp/mp_services_fixture.h"
#include "tests/support/svg_document.h"

namespace {

using nlohmann::json;
using test::HasClass;
using test::SvgElement;

constexpr double kStallUs = 50000;

// A start-up of every AP with a 300 us procedure, the BSP's 50 ms stall, then an INIT to
// processor 3 while it runs a procedure that never returns: a hazard.
class TimelineSvgTest : public test::MpServicesFixture {
protected:
  void SetUp() override {
    BringUp();
    sim::RecordingRequest request = Recording(log_, 300);
    ASSERT_EQ(
        mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, nullptr),
        EFI_SUCCESS);
    BootServices->Stall(static_cast<UINTN>(kStallUs));
    sim::WaitEventRecord* done = NewWaitEvent();
    forever_ = Recording(forever_log_, 0, true);
    ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 3, done->event, 5000, &forever_),
              EFI_TIMEOUT);
    hazards_expected_ = true;
    SendApicIpi(ApicNoShorthand, machine().processor(3).apic_id(), 0, ApicDeliveryModeInit,
                ApicTriggerModeEdge, TRUE);
    report_ = sim::BuildReport(*session_);
    svg_text_ = sim::RenderTimelineSvg(report_);
    svg_ = std::make_unique<test::SvgDocument>(svg_text_);
    ASSERT_TRUE(svg_->well_formed());
  }

  std::vector<SvgElement> Select(const std::string& xpath) { return svg_->Select(xpath); }

  std::vector<json> EventsOf(const std::string& kind) {
    std::vector<json> found;
    for (const json& event : report_["events"]) {
      if (event["kind"] == kind) {
        found.push_back(event);
      }
    }
    return found;
  }

  sim::ProcedureLog log_, forever_log_;
  sim::RecordingRequest forever_;
  json report_;
  std::string svg_text_;
  std::unique_ptr<test::SvgDocument> svg_;
};

TEST_F(TimelineSvgTest, OneLanePerProcessorInOrder) {
  EXPECT_EQ(svg_->root_name(), "svg");
  std::vector<SvgElement> lanes = Select("//s:g[@class='lane']");
  ASSERT_EQ(lanes.size(), machine().processor_count());
  for (size_t k = 0; k < lanes.size(); ++k) {
    EXPECT_EQ(lanes[k].Int("data-cpu"), static_cast<int>(k));
    EXPECT_NE(lanes[k].text.find("cpu " + std::to_string(k)), std::string::npos);
  }
  EXPECT_TRUE(Select("//s:script").empty()) << "readable without scripts";
}

// Every target of every IPI has its arrow, from the sender's lane, at the IPI's time.
TEST_F(TimelineSvgTest, EachIpiTargetHasAnArrowFromTheSender) {
  size_t expected = 0;
  for (const json& ipi : EventsOf("ipi")) {
    for (const json& target : ipi["to"]) {
      ++expected;
      std::vector<SvgElement> arrows =
          Select("//s:line[" + HasClass("ipi") + " and @data-from='" + ipi["cpu"].dump() +
                 "' and @data-to='" + target.dump() + "' and @data-mode='" +
                 ipi["mode"].get<std::string>() + "']");
      size_t at_time = std::count_if(arrows.begin(), arrows.end(), [&](const SvgElement& arrow) {
        return std::fabs(arrow.Number("data-t-us") - ipi["t_us"].get<double>()) < 1e-3;
      });
      EXPECT_GE(at_time, 1u) << ipi.dump();
    }
  }
  EXPECT_GT(expected, 0u);
  EXPECT_EQ(Select("//s:line[" + HasClass("ipi") + " and @data-to]").size(), expected);
}

TEST_F(TimelineSvgTest, HazardIsMarkedOnTheLaneOfItsProcessor) {
  std::vector<json> hazards = EventsOf("hazard");
  ASSERT_EQ(hazards.size(), 1u);
  std::vector<SvgElement> marks = Select("//s:g[" + HasClass("mark-hazard") + " and @data-cpu]");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].Int("data-cpu"), 3);
  EXPECT_NEAR(marks[0].Number("data-t-us"), hazards[0]["t_us"].get<double>(), 1e-3);
  EXPECT_NE(marks[0].text.find("still runs driver code"), std::string::npos);
  EXPECT_NE(Select("/s:svg/s:title")[0].text.find("1 hazards marked"), std::string::npos);
}

// The text report names the first hazard's time and processor and points at the picture, or at
// --timeline when none was drawn.
TEST_F(TimelineSvgTest, TextReportPointsAtTheHazard) {
  const std::string where = "the first at " +
                            sim::FormatMicroseconds(EventsOf("hazard")[0]["t_us"].get<double>()) +
                            " on cpu 3";
  std::string drawn = sim::RenderTextReport(report_, {false, "boot.svg"});
  EXPECT_NE(drawn.find("The timeline boot.svg marks the 1 hazard(s) in red, " + where),
            std::string::npos)
      << drawn;
  std::string plain = sim::RenderTextReport(report_);
  EXPECT_NE(plain.find("1 hazard(s), " + where + ": --timeline FILE.svg draws where"),
            std::string::npos)
      << plain;
}

// Each run of the procedure is one "procedure" phase on its processor's lane, from its start to
// its end; the one that never returns lasts to the end of the picture.
TEST_F(TimelineSvgTest, ProcedureRunsArePhasesOfTheirLanes) {
  for (const sim::ProcedureRun& run : log_.runs()) {
    SCOPED_TRACE("cpu " + std::to_string(run.processor_index));
    std::vector<SvgElement> phases =
        Select("//s:g[@class='lane' and @data-cpu='" + std::to_string(run.processor_index) +
               "']/s:rect[@data-phase='procedure' and @data-label='record']");
    ASSERT_EQ(phases.size(), 1u) << svg_text_;
    EXPECT_NEAR(phases[0].Number("data-t0-us"), run.start_ns / 1000.0, 1e-3);
    EXPECT_NEAR(phases[0].Number("data-t1-us"), *run.end_ns / 1000.0, 1e-3);
  }
  std::vector<SvgElement> forever =
      Select("//s:g[@data-cpu='3']/s:rect[@data-phase='procedure' and @data-label='never_return']");
  EXPECT_EQ(forever.size(), 1u);
}

// Within a lane the phases follow each other without overlapping, inside the lane's band.
TEST_F(TimelineSvgTest, PhasesOfALaneDoNotOverlap) {
  for (size_t k = 0; k < machine().processor_count(); ++k) {
    std::vector<SvgElement> phases =
        Select("//s:g[@class='lane' and @data-cpu='" + std::to_string(k) + "']/s:rect");
    ASSERT_FALSE(phases.empty());
    double end = -1;
    for (const SvgElement& phase : phases) {
      double x = phase.Number("x");
      EXPECT_GE(x + 0.02, end) << "cpu " << k; // both rounded to 0.01
      EXPECT_GT(phase.Number("width"), 0);
      end = x + phase.Number("width");
      EXPECT_EQ(phase.Number("y"), phases[0].Number("y"));
    }
  }
}

// The 50 ms stall is one compressed stretch, drawn far shorter than the linear scale, and the
// BSP's lane shows it stalling through it; every stretch longer than the linear part is marked.
TEST_F(TimelineSvgTest, LongIdleStretchesAreCompressedAndMarked) {
  std::vector<json> stalls = EventsOf("stall");
  auto stall = std::find_if(stalls.begin(), stalls.end(),
                            [](const json& event) { return event["us"] == kStallUs; });
  ASSERT_NE(stall, stalls.end());
  const double from = (*stall)["t_us"].get<double>();
  std::vector<SvgElement> marked = Select("//s:g[@class='compressed']");
  auto covering = std::find_if(marked.begin(), marked.end(), [&](const SvgElement& gap) {
    return std::fabs(gap.Number("data-from-us") - from) < 1e-3 &&
           std::fabs(gap.Number("data-to-us") - (from + kStallUs)) < 1e-3;
  });
  ASSERT_NE(covering, marked.end());
  std::vector<SvgElement> label = Select("//s:g[@class='compressed' and @data-from-us='" +
                                         covering->attributes.at("data-from-us") + "']/s:text");
  ASSERT_EQ(label.size(), 1u) << "the length is drawn, not only in the tooltip";
  EXPECT_EQ(label[0].text, "\u224850.000 ms");
  for (const SvgElement& gap : marked) {
    EXPECT_GT(gap.Number("data-to-us") - gap.Number("data-from-us"), sim::kLinearGapUs);
  }
  std::vector<SvgElement> rect = Select("//s:g[@class='compressed']/s:rect");
  for (const SvgElement& r : rect) {
    EXPECT_LT(r.Number("width"), 200);
  }
  std::vector<SvgElement> stalling = Select("//s:g[@data-cpu='0']/s:rect[@data-phase='stall']");
  EXPECT_TRUE(std::any_of(stalling.begin(), stalling.end(), [&](const SvgElement& phase) {
    return std::fabs(phase.Number("data-t0-us") - from) < 1e-3 &&
           std::fabs(phase.Number("data-t1-us") - (from + kStallUs)) < 1e-3;
  }));
}

TEST_F(TimelineSvgTest, LegendNamesEveryPhase) {
  for (const sim::PhaseKind& kind : sim::PhaseKinds()) {
    EXPECT_EQ(
        Select("//s:g[@class='legend']/s:rect[" + HasClass(std::string("phase-") + kind.id) + "]")
            .size(),
        1u)
        << kind.id;
  }
  EXPECT_FALSE(Select("//s:g[@class='axis']/s:text[@class='tick-label']").empty());
}

// The axis: instants widen with their events, drawn side by side in log order; a gap up to the
// linear part is to scale, a longer one compressed.
TEST(TimelineAxis, InstantsSpreadTheirEventsAndLongGapsAreCompressed) {
  const std::vector<double> times = {0, 0, 0, 5, 50005, 50005};
  sim::TimelineAxis axis = sim::BuildTimelineAxis(times, {0, 1, 0, 0, 2, 3}, {100005});
  ASSERT_EQ(axis.instants.size(), 4u);
  ASSERT_EQ(axis.gaps.size(), 3u);
  EXPECT_FALSE(axis.gaps[0].compressed);
  EXPECT_DOUBLE_EQ(axis.gaps[0].width, 5 * sim::kPixelsPerMicrosecond);
  EXPECT_TRUE(axis.gaps[1].compressed);
  EXPECT_GT(axis.gaps[1].width, sim::kLinearGapUs * sim::kPixelsPerMicrosecond);
  EXPECT_LT(axis.gaps[1].width, 50000 * sim::kPixelsPerMicrosecond / 50);
  EXPECT_EQ(axis.instants[0].event_count, 3u);
  EXPECT_EQ(axis.instants[3].event_count, 0u) << "the stall end has no event of its own";
  EXPECT_DOUBLE_EQ(axis.instants[0].width, axis.instants[2].width * 2)
      << "two events of lane 0 at 0, one of each lane at 50005";
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(axis.event_x[i - 1], axis.event_x[i]);
  }
  EXPECT_GE(axis.event_x[0], axis.instants[0].x);
  EXPECT_LE(axis.event_x[2], axis.instants[0].x + axis.instants[0].width);
  EXPECT_DOUBLE_EQ(axis.XAt(100005), axis.instants[3].x);
  EXPECT_DOUBLE_EQ(axis.width, axis.instants[3].x + axis.instants[3].width);
}

// However many short stretches there are, together they take no more than the budget.
TEST(TimelineAxis, ProportionalStretchesFitTheBudget) {
  std::vector<double> times;
  for (int i = 0; i < 2000; ++i) {
    times.push_back(i * 400.0);
  }
  sim::TimelineAxis axis = sim::BuildTimelineAxis(times, std::vector<int>(times.size(), 0), {});
  double proportional = 0;
  for (const sim::AxisGap& gap : axis.gaps) {
    EXPECT_FALSE(gap.compressed);
    proportional += gap.width;
  }
  EXPECT_NEAR(proportional, sim::kLinearBudgetPixels, 1e-6);
  EXPECT_DOUBLE_EQ(axis.gaps[0].width, axis.gaps[1].width) << "still in proportion";
}

} // namespace
