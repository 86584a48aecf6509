// The timeline pictures in docs/examples (make timelines) are what cpusim draws for their scenarios
// now, to the byte: a run's event log is the same on every run and in every build, so any
// difference is a stale picture or a change of the drawing.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "tests/support/svg_document.h"
#include "tests/support/text_file.h"

namespace {

// "cpusim timeline: N processors, entry STATUS" of the picture's title.
std::string Heading(const test::SvgDocument& picture) {
  std::vector<test::SvgElement> titles = picture.Select("/s:svg/s:title");
  if (titles.empty()) {
    return "";
  }
  const std::string& title = titles[0].text;
  return title.substr(0, title.find(", ", title.find("entry")));
}

struct Example {
  const char* picture;  // under docs/examples
  const char* scenario; // "" for the default scenario
  size_t processors;
};

class TimelineExample : public testing::TestWithParam<Example> {};

TEST_P(TimelineExample, MatchesWhatCpusimDrawsNow) {
  const Example& example = GetParam();
  const std::string docs = std::string(SOURCE_DIR) + "/docs/examples/";
  const std::string fresh =
      testing::TempDir() + "/fresh_" + std::to_string(getpid()) + "_" + example.picture;
  std::string command = std::string(CPUSIM_PATH) + " " +
                        (*example.scenario ? docs + example.scenario : std::string()) +
                        " --timeline " + fresh + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string committed_text = test::ReadTextFile(docs + example.picture);
  const std::string drawn_text = test::ReadTextFile(fresh);
  test::SvgDocument committed(committed_text);
  test::SvgDocument drawn(drawn_text);
  ASSERT_TRUE(committed.well_formed()) << "run make timelines";
  ASSERT_TRUE(drawn.well_formed());
  EXPECT_EQ(committed.Select("//s:g[@class='lane']").size(), example.processors);
  EXPECT_EQ(Heading(committed), Heading(drawn));
  EXPECT_TRUE(committed_text == drawn_text)
      << example.picture << " differs from what cpusim draws now: run make timelines";
  // Every compressed stretch and every action has its label drawn, in the examples too.
  for (const char* labelled : {"compressed", "action"}) {
    const std::string group = std::string("//s:g[@class='") + labelled + "']";
    EXPECT_EQ(committed.Select(group + "/s:text").size(), committed.Select(group).size())
        << labelled << " labels missing from " << example.picture << ": run make timelines";
  }
}

INSTANTIATE_TEST_SUITE_P(Docs, TimelineExample,
                         testing::Values(Example{"timeline-default.svg", "", 8},
                                         Example{"timeline-64.svg", "timeline-64.json", 64}),
                         [](const auto& info) { return std::to_string(info.param.processors); });

} // namespace
