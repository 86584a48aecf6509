// The "ran on" line of an action: consecutive processors that all returned share one range, from
// the first start to the last return; a processor out of order or one that never returned stands
// on its own, so that nothing the runs say is lost from the line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/report/action_report.h"

namespace {

nlohmann::json Run(uint64_t processor, double start, double end) {
  return {{"processor", processor}, {"start_us", start}, {"end_us", end}};
}
nlohmann::json RunNotReturned(uint64_t processor, double start) {
  return {{"processor", processor}, {"start_us", start}, {"end_us", nullptr}};
}

struct RanOnCase {
  const char* name;
  nlohmann::json runs;
  const char* line;
};

class RanOnLine : public testing::TestWithParam<RanOnCase> {};

TEST_P(RanOnLine, ShowsEveryProcessorOnce) {
  const std::string text = sim::RenderActionOutcomeText({{"runs", GetParam().runs}});
  EXPECT_EQ(text, std::string("    ran on:") + GetParam().line + "\n");
}

nlohmann::json EveryApOf64() {
  nlohmann::json runs = nlohmann::json::array();
  for (uint64_t p = 1; p < 64; ++p) {
    runs.push_back(Run(p, 10.0 + double(p), 200.0 + double(p)));
  }
  return runs;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RanOnLine,
    testing::Values(
        RanOnCase{"None", nlohmann::json::array(), " none"},
        RanOnCase{"One", nlohmann::json::array({Run(2, 5, 55)}), " 2 (from 5 us, to 55 us)"},
        RanOnCase{"EveryApOfALargeMachine", EveryApOf64(), " 1-63 (from 11 us, to 263 us)"},
        RanOnCase{"AGapEndsARange",
                  nlohmann::json::array({Run(1, 5, 9), Run(2, 6, 8), Run(4, 7, 12)}),
                  " 1-2 (from 5 us, to 9 us) 4 (from 7 us, to 12 us)"},
        RanOnCase{"OutOfOrderStandsAlone",
                  nlohmann::json::array({Run(3, 1, 2), Run(1, 3, 4), Run(2, 5, 6)}),
                  " 3 (from 1 us, to 2 us) 1-2 (from 3 us, to 6 us)"},
        RanOnCase{"NotReturnedStandsAlone",
                  nlohmann::json::array({Run(1, 1, 2), RunNotReturned(2, 1), Run(3, 1, 3)}),
                  " 1 (from 1 us, to 2 us) 2 (from 1 us, not returned) 3 (from 1 us, "
                  "to 3 us)"}),
    [](const testing::TestParamInfo<RanOnCase>& info) { return info.param.name; });

} // namespace
