// The labels the timeline draws: every compressed stretch and every action has its label drawn
// (an SVG <text>, not only the tooltip), no two labels of a row overlap, none runs past the
// picture's edge, and each SMI has its mark.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/report/event_report.h"
#include "sim/report/report.h"
#include "sim/report/timeline_svg.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"
#include "tests/support/scenario_report.h"
#include "tests/support/svg_document.h"

namespace {

using nlohmann::json;
using test::SvgElement;

// The report of a case's run, booted once for all the tests of the case.
const json& LabelledRunReport(const std::string& scenario) {
  static std::map<std::string, json> reports;
  auto found = reports.find(scenario);
  if (found == reports.end()) {
    const std::string examples = std::string(SOURCE_DIR) + "/docs/examples/";
    found =
        reports
            .emplace(scenario, test::ReportOfRun(scenario[0] == '{'
                                                     ? sim::LoadScenario(json::parse(scenario))
                                                     : sim::LoadScenarioFile(examples + scenario)))
            .first;
  }
  return found->second;
}

size_t GlyphCount(const std::string& text) {
  size_t count = 0;
  for (char c : text) {
    count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return count;
}

// Where a drawn label lies, estimated narrowly (half the font size a glyph) so that only labels
// that plainly overlap or run out count.
struct LabelBox {
  std::string text;
  double x0, x1, y;
};

LabelBox BoxOf(const SvgElement& text, double font_size) {
  const double width = 0.5 * font_size * static_cast<double>(GlyphCount(text.text));
  double x0 = text.Number("x");
  auto anchor = text.attributes.find("text-anchor");
  if (anchor != text.attributes.end() && anchor->second == "middle") {
    x0 -= width / 2;
  } else if (anchor != text.attributes.end() && anchor->second == "end") {
    x0 -= width;
  }
  return {text.text, x0, x0 + width, text.Number("y")};
}

struct LabelCase {
  const char* name;
  const char* scenario; // overrides of the default scenario, or a file under docs/examples
  size_t smis;          // the SMIs it raises
};

const LabelCase kLabelCases[] = {
    {"Default", "{}", 0},
    // Two actions at the end of the run, at one instant, and the hand-off's SMI.
    {"HandOff", "handoff.json", 1},
    // Actions close together at the end of a 64-processor run.
    {"SixtyFour", "timeline-64.json", 0},
    // A second of polls for an AP that stopped in its start-up, drawn compressed.
    {"ApStopsInStartUp",
     R"({"machine": {"ap_faults": [{"processor": 3, "stops_in_startup": true}]}})", 0},
    // An SMI raised by an action after the hand-off.
    {"RaisedSmi", R"({"firmware": {"smm_base": "before"},
                      "actions": [{"do": "install_handoff_trigger"}, {"do": "raise_smi"},
                                  {"do": "raise_smi", "data": 1}]})",
     3},
};

class TimelineLabels : public ::testing::TestWithParam<LabelCase> {
protected:
  void SetUp() override {
    report_ = LabelledRunReport(GetParam().scenario);
    svg_ = std::make_unique<test::SvgDocument>(sim::RenderTimelineSvg(report_));
    ASSERT_TRUE(svg_->well_formed());
  }

  std::vector<json> EventsOfKind(const std::string& kind) const {
    std::vector<json> found;
    for (const json& event : report_["events"]) {
      if (event["kind"] == kind) {
        found.push_back(event);
      }
    }
    return found;
  }

  json report_;
  std::unique_ptr<test::SvgDocument> svg_;
};

// Each compressed stretch writes its length, the 50 ms count wait's included.
TEST_P(TimelineLabels, EveryCompressedStretchHasItsLengthDrawn) {
  std::vector<SvgElement> stretches = svg_->Select("//s:g[@class='compressed']");
  ASSERT_FALSE(stretches.empty());
  bool count_wait = false;
  for (const SvgElement& stretch : stretches) {
    const double from = stretch.Number("data-from-us"), to = stretch.Number("data-to-us");
    std::vector<SvgElement> label =
        svg_->Select("//s:g[@class='compressed' and @data-from-us='" +
                     stretch.attributes.at("data-from-us") + "']/s:text");
    ASSERT_EQ(label.size(), 1u) << from << " to " << to << " has no drawn label";
    EXPECT_EQ(label[0].text.rfind("\u2248", 0), 0u) << label[0].text;
    if (to - from == 50000) {
      count_wait = true;
      EXPECT_EQ(label[0].text, "\u2248" + sim::FormatMicroseconds(50000));
    }
  }
  EXPECT_TRUE(count_wait) << "the 50 ms count wait is a compressed stretch of every start-up";
}

// Each action's label begins with its index, inside the picture.
TEST_P(TimelineLabels, EveryActionHasItsLabelDrawn) {
  std::vector<SvgElement> actions = svg_->Select("//s:g[@class='action']");
  EXPECT_EQ(actions.size(), EventsOfKind("action").size());
  for (const SvgElement& action : actions) {
    std::vector<SvgElement> label = svg_->Select("//s:g[@class='action' and @data-index='" +
                                                 action.attributes.at("data-index") + "']/s:text");
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(label[0].text.rfind(action.attributes.at("data-index"), 0), 0u) << label[0].text;
  }
}

// No two labels of one row overlap, and every label, tick labels too, lies inside the picture.
TEST_P(TimelineLabels, LabelsNeitherOverlapNorRunOutOfThePicture) {
  const double width = svg_->Select("/s:svg")[0].Number("width");
  std::vector<LabelBox> rows;
  for (const SvgElement& text :
       svg_->Select("//s:g[@class='action' or @class='compressed']/s:text")) {
    rows.push_back(BoxOf(text, 9));
  }
  std::vector<LabelBox> all = rows;
  for (const SvgElement& text : svg_->Select("//s:text[@class='tick-label']")) {
    all.push_back(BoxOf(text, 11));
  }
  for (const LabelBox& box : all) {
    EXPECT_GE(box.x0, 0) << box.text;
    EXPECT_LE(box.x1, width) << box.text;
  }
  for (size_t a = 0; a < rows.size(); ++a) {
    for (size_t b = a + 1; b < rows.size(); ++b) {
      if (rows[a].y == rows[b].y) {
        EXPECT_TRUE(rows[a].x1 <= rows[b].x0 || rows[b].x1 <= rows[a].x0)
            << "\"" << rows[a].text << "\" and \"" << rows[b].text << "\" overlap at y "
            << rows[a].y;
      }
    }
  }
}

// Every SMI the log records, the hand-off's and those an action raises, has its mark.
TEST_P(TimelineLabels, EverySmiHasAMark) {
  std::vector<json> smis = EventsOfKind("smi");
  EXPECT_EQ(smis.size(), GetParam().smis);
  std::vector<SvgElement> marks = svg_->Select("//s:g[@data-kind='smi']");
  ASSERT_EQ(marks.size(), smis.size());
  for (size_t k = 0; k < smis.size(); ++k) {
    EXPECT_EQ(marks[k].Int("data-cpu"), smis[k]["cpu"].get<int>());
    EXPECT_NEAR(marks[k].Number("data-t-us"), smis[k]["t_us"].get<double>(), 1e-3);
    EXPECT_NE(marks[k].text.find(smis[k]["verdict"].get<std::string>()), std::string::npos)
        << marks[k].text;
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, TimelineLabels, ::testing::ValuesIn(kLabelCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
