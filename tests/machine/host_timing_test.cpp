// A run's event log depends on virtual time alone: with the host-timing hook sleeping the
// processor threads for pseudo-random whiles where the host's order of them could show (at each
// event, pause and start of posted work), and the sender of a start-up IPI going on the later the
// higher the number of the processor it just woke, a scenario gives the log it gives without.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/machine/host_jitter.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"
#include "tests/support/scenario_report.h"

namespace {

using nlohmann::json;

constexpr unsigned kMostSleepUs = 50, kStaggerUs = 3000;

// Turns the hook off again however the run ends.
struct JitterFor {
  explicit JitterFor(uint64_t seed) {
    sim::SetHostJitter(seed, seed == 0 ? 0 : kMostSleepUs, kStaggerUs);
  }
  ~JitterFor() { sim::SetHostJitter(0, 0); }
};

// The log without the host addresses of the driver's functions, which move from run to run.
json EventsOf(const std::string& scenario, uint64_t seed) {
  JitterFor jitter(seed);
  sim::Session session(test::ScenarioWith(scenario));
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  session.RunActions();
  return test::EventsWithoutHostAddresses(sim::BuildReport(session)["events"]);
}

struct TimingCase {
  const char* name;
  const char* scenario;
};

class HostTiming : public testing::TestWithParam<TimingCase> {};

TEST_P(HostTiming, LeavesTheEventLogAsItIs) {
  const json expected = EventsOf(GetParam().scenario, 0);
  for (uint64_t seed = 1; seed <= 2; ++seed) {
    const json seen = EventsOf(GetParam().scenario, seed);
    ASSERT_EQ(seen.size(), expected.size()) << "seed " << seed;
    for (size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], expected[i]) << "seed " << seed << ", event " << i;
    }
  }
}

// The boot, where each AP holds MpLock for a while; the hand-off, whose parking procedure takes and
// releases MpLock at the instant every AP asks for it.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, HostTiming,
    testing::Values(TimingCase{"Boot", "{}"},
                    TimingCase{"HandOffParking",
                               R"({"actions": [{"do": "install_handoff_trigger"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
