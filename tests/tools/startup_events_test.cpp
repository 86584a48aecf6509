// The MP start-up of a whole boot as the event log tells it: the counting wake-up (INIT and
// start-up IPI broadcast by the BSP, each AP's counting write), then every AP's start-up
// procedure one at a time under MpLock.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

using nlohmann::json;

// Boots one session, runs its scenario's actions and hands back the report's event list. The boot
// status is checked with EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
json BootEvents(const std::string& overrides) {
  sim::Session session(test::ScenarioWith(overrides));
  EXPECT_EQ(session.Boot(), EFI_SUCCESS);
  session.RunActions();
  return sim::BuildReport(session)["events"];
}

TEST(StartupEvents, CountingThenEachApStartsUnderMpLockOneAtATime) {
  json events = BootEvents("{}");
  std::vector<json> broadcasts;
  std::set<int> counted;
  std::map<int, std::vector<std::string>> lanes;
  int holder = -1;
  size_t max_waiting = 0;
  std::set<int> waiting;
  for (const json& event : events) {
    const std::string kind = event["kind"];
    // Seven targets mean every processor but the sender on this eight-processor machine, so IPIs
    // to fewer processors are not collected.
    if (kind == "ipi" && event["to"].size() == 7) {
      EXPECT_EQ(event["cpu"], 0);
      broadcasts.push_back(event);
    }
    // Some events carry a null cpu, which would throw when converted to int below.
    if (event["cpu"].is_null()) {
      continue;
    }
    const int cpu = event["cpu"];
    if (kind == "count") {
      counted.insert(cpu);
    } else if (kind == "lock_request") {
      waiting.insert(cpu);
      // A processor waits from its request until it takes the lock, so a maximum above 1 proves
      // that requests overlapped.
      max_waiting = std::max(max_waiting, waiting.size());
    } else if (kind == "lock_taken") {
      // -1 means the lock is free. A second take before the release would find the first holder's
      // number here.
      EXPECT_EQ(holder, -1) << "two holders of MpLock";
      waiting.erase(cpu);
      holder = cpu;
    } else if (kind == "lock_release") {
      EXPECT_EQ(holder, cpu);
      holder = -1;
    }
    if (kind == "procedure_start" || kind.rfind("lock_", 0) == 0 || kind == "procedure_end") {
      lanes[cpu].push_back(kind + (event.contains("address_name")
                                       ? ":" + event["address_name"].get<std::string>()
                                       : ""));
    }
  }
  ASSERT_GE(broadcasts.size(), 4u) << "INIT and start-up IPI, twice";
  EXPECT_EQ(broadcasts[0]["mode"], "init");
  EXPECT_EQ(broadcasts[1]["mode"], "startup");
  EXPECT_EQ(counted, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
  for (int cpu = 1; cpu < 8; ++cpu) {
    // A processor with no events gets an empty lane from operator[] and stops here, before the
    // indexing below. Later entries are allowed.
    ASSERT_GE(lanes[cpu].size(), 5u) << cpu;
    EXPECT_EQ(lanes[cpu][0], "procedure_start:ApStartupProcedure") << cpu;
    EXPECT_EQ(lanes[cpu][1], "lock_request") << cpu;
    EXPECT_EQ(lanes[cpu][2], "lock_taken") << cpu;
    EXPECT_EQ(lanes[cpu][3], "lock_release") << cpu;
    EXPECT_EQ(lanes[cpu][4], "procedure_end:ApStartupProcedure") << cpu;
  }
  EXPECT_GT(max_waiting, 1u) << "the APs queue on MpLock";
}

} // namespace
