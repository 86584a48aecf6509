// The account of waits read from the event log: a stretch split by rank where waits overlap, and
// the MP start-up of a booted machine split into the waits its interfaces prescribe.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/report/wait_account.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

using sim::MachineEvent;
using sim::WaitAccount;

constexpr int kBsp = 0;
constexpr uint64_t kUs = 1000;

MachineEvent At(uint64_t t_us, int processor, const char* kind, nlohmann::json detail) {
  static uint64_t sequence = 0;
  return {t_us * kUs, sequence++, processor, kind, std::move(detail)};
}

MachineEvent Stall(uint64_t t_us, int processor, uint64_t us, const char* service) {
  return At(t_us, processor, "stall", {{"us", us}, {"service", service}});
}

MachineEvent Ipi(uint64_t t_us, const char* mode, const char* shorthand, nlohmann::json to) {
  return At(t_us, kBsp, "ipi", {{"mode", mode}, {"shorthand", shorthand}, {"to", to}});
}

// A BSP poll with an AP's rate measurement inside it: the measurement counts, the rest of the poll
// is the driver's own; the IPI's two waits are the IPI's and the next stall a poll again.
TEST(WaitAccountSplit, RanksOverlappingWaitsAndTellsPollsFromIpiWaits) {
  const std::vector<MachineEvent> events = {
      Ipi(0, "init", "all_but_self", {1}),
      Stall(0, kBsp, 10, "boot_services"),
      Stall(10, kBsp, 100, "boot_services"),
      At(10, 1, "procedure_start", {{"address", 0}, {"assigned", 0}}),
      Stall(110, kBsp, 500, "boot_services"),
      Stall(110, 1, 300, "platform"),
      At(410, 1, "procedure_end", {{"address", 0}}),
  };
  const WaitAccount account = sim::AccountWaits(events, 0, 0, 700 * kUs, kBsp);
  EXPECT_EQ(account.total_ns, 700 * kUs);
  const sim::WaitKind* ipis = account.Find(sim::kWakeUpIpiWaits);
  ASSERT_NE(ipis, nullptr);
  EXPECT_EQ(ipis->count, 1u);
  EXPECT_EQ(ipis->ns, 110 * kUs);
  const sim::WaitKind* inside = account.Find(std::string(sim::kApWaitsInside) + "0x0");
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->ns, 300 * kUs);
  // The poll runs from 110 to 610 us, the AP's wait to 410 us; nothing waits after 610 us.
  EXPECT_EQ(account.poll_overshoot_ns, 200 * kUs);
  EXPECT_EQ(account.unwaited_ns, 90 * kUs);
  EXPECT_EQ(account.Find(sim::kCountingWait), nullptr) << "the one boot stall after is a poll";
}

// A machine of one package with this many single-threaded cores, the platform counting the same.
struct Machine {
  const char* name;
  uint64_t processors;

  nlohmann::json Overrides() const {
    nlohmann::json topology = {
        {"packages", 1}, {"cores_per_package", processors}, {"threads_per_core", 1}};
    nlohmann::json counts = {1, processors, 1, 1};
    return {{"machine", {{"topology", topology}}},
            {"platform", {{"protocol", {{"processor_counts", counts}}}}}};
  }
};

class StartupWaitAccount : public ::testing::TestWithParam<Machine> {
protected:
  WaitAccount BootAndAccount() {
    sim::Scenario scenario = sim::LoadScenario(GetParam().Overrides());
    scenario.memory_test_after_entry = false;
    sim::Session session(scenario);
    EXPECT_EQ(session.Boot(), 0u);
    const uint64_t first = session.machine().events().events().size();
    const uint64_t before_ns = session.machine().clock().now_ns();
    session.firmware().InstallMemoryTest();
    const uint64_t after_ns = session.machine().clock().now_ns();
    EXPECT_TRUE(session.machine().hazards().empty());
    return sim::AccountWaits(session.machine().events().events(), first, before_ns, after_ns,
                             static_cast<int>(session.machine().bsp()));
  }
};

// Every stretch of the start-up is counted once, and the waits it must make are all found: one
// counting wait, one rate measurement per processor, the two wake-ups' four IPIs, and two IPIs per
// AP in each feature step.
TEST_P(StartupWaitAccount, FindsEveryPrescribedWaitAndCountsTimeOnce) {
  const WaitAccount account = BootAndAccount();
  uint64_t sum = account.RemainderNs();
  for (const sim::WaitKind& kind : account.kinds) {
    sum += kind.ns;
    EXPECT_LE(kind.ns, kind.full_ns) << kind.name;
  }
  EXPECT_EQ(sum, account.total_ns);
  const uint64_t aps = GetParam().processors - 1;
  ASSERT_NE(account.Find(sim::kCountingWait), nullptr);
  EXPECT_EQ(account.Find(sim::kCountingWait)->full_ns, 50000 * kUs);
  EXPECT_EQ(account.Find(sim::kBspRateMeasurement)->count, 1u);
  EXPECT_EQ(account.Find(sim::kWakeUpIpiWaits)->count, 4u);
  const sim::WaitKind* measurements = account.Find(sim::kApRateMeasurements);
  EXPECT_EQ(measurements != nullptr ? measurements->count : 0, aps);
  for (const char* step :
       {"ProgramMiscEnableFromSettings", "CollectFeatureCapabilities", "ProgramFeatures"}) {
    const sim::WaitKind* handovers = account.Find(sim::kHandOverIpiWaitsOf + std::string(step));
    EXPECT_EQ(handovers != nullptr ? handovers->count : 0, 2 * aps) << step;
  }
  // The steps' own bound on each AP costs no measurement of the time-stamp counter's rate.
  for (const sim::WaitKind& kind : account.kinds) {
    EXPECT_NE(kind.name.rfind(sim::kBoundedCallMeasurementBefore, 0), 0u) << kind.name;
  }
}

// One AP is woken by the same IPIs to all other processors as many are.
const Machine kMachines[] = {{"OneProcessor", 1}, {"TwoProcessors", 2}, {"EightProcessors", 8}};

INSTANTIATE_TEST_SUITE_P(Machines, StartupWaitAccount, ::testing::ValuesIn(kMachines),
                         [](const ::testing::TestParamInfo<Machine>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
