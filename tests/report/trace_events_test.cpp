// The trace written for Perfetto: every event has the fields its phase needs in the Trace Event
// Format, and the trace says what the event log says: a track per processor, each IPI a flow from
// its sender to each target at its time, each status code an instant on its processor, phases
// that do not overlap on one track.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/report/report.h"
#include "sim/report/trace_events.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

using nlohmann::json;

// Boots the session, runs both actions, then builds the report, in that order because the report
// is read from the finished session. The JSON is returned by value, so it outlives the local
// session.
json BuiltReport() {
  sim::Session session(sim::LoadScenario(json::parse(
      R"({"actions":[{"do":"startup_all_aps"},{"do":"interrupt","cpu":3,"vector":6}]})")));
  session.Boot();
  session.RunActions();
  return sim::BuildReport(session);
}

// Each test gets a fresh run from SetUp. The trace is made from the same report the tests read, so
// times can be compared exactly across the two.
class TraceEvents : public ::testing::Test {
protected:
  void SetUp() override {
    report_ = BuiltReport();
    trace_ = sim::TraceEventsJson(report_);
  }
  // Const lookup in nlohmann::json does not insert a missing key, so "traceEvents" must already be
  // there.
  const json& Events() const { return trace_["traceEvents"]; }

  json report_, trace_;
};

TEST_F(TraceEvents, EveryEventHasTheFieldsOfItsPhase) {
  ASSERT_TRUE(trace_.contains("traceEvents"));
  ASSERT_FALSE(Events().empty());
  const std::set<std::string> phases = {"X", "s", "f", "i", "M"};
  for (const json& event : Events()) {
    SCOPED_TRACE(event.dump());
    // Presence is asserted before each read because indexing a const object with an absent key is
    // undefined.
    ASSERT_TRUE(event.contains("name") && event["name"].is_string());
    ASSERT_TRUE(event.contains("ph") && phases.count(event["ph"].get<std::string>()));
    ASSERT_TRUE(event.contains("pid") && event["pid"].is_number_integer());
    const std::string ph = event["ph"];
    // Metadata events describe a process or track rather than a moment, so they skip the track and
    // time checks below.
    if (ph == "M") {
      EXPECT_TRUE(event.contains("args"));
      continue;
    }
    ASSERT_TRUE(event.contains("tid") && event["tid"].is_number_integer());
    ASSERT_TRUE(event.contains("ts") && event["ts"].is_number());
    EXPECT_GE(event["ts"].get<double>(), 0.0);
    if (ph == "X") {
      ASSERT_TRUE(event.contains("dur") && event["dur"].is_number());
      EXPECT_GE(event["dur"].get<double>(), 0.0);
    } else if (ph == "s" || ph == "f") {
      EXPECT_TRUE(event.contains("id"));
      // Checks both directions: a flow finish must carry "bp" and a flow start must not.
      EXPECT_EQ(ph == "f", event.contains("bp"));
    } else {
      // Only instants reach this branch; their scope must be thread or global.
      ASSERT_TRUE(event.contains("s"));
      EXPECT_TRUE(event["s"] == "t" || event["s"] == "g");
    }
  }
}

TEST_F(TraceEvents, OneNamedTrackPerProcessorOfTheLog) {
  std::set<int> powered, named;
  for (const json& event : report_["events"]) {
    if (event["kind"] == "power_on") {
      powered.insert(event["cpu"].get<int>());
    }
  }
  for (const json& event : Events()) {
    // The name is tested before "tid" is read, since metadata is not required to have one. Tracks
    // numbered 10000 and up are left out of the comparison.
    if (event["ph"] == "M" && event["name"] == "thread_name" && event["tid"].get<int>() < 10000) {
      named.insert(event["tid"].get<int>());
    }
  }
  EXPECT_EQ(named, powered);
  EXPECT_EQ(powered.size(), 8u);
}

TEST_F(TraceEvents, EachIpiIsAFlowFromItsSenderToEachTargetAtItsTime) {
  // Multisets keep duplicates, so two IPIs with the same sender, target and time need two flows.
  // One IPI to three targets logs three tuples.
  std::multiset<std::tuple<int, int, double>> logged, traced;
  for (const json& event : report_["events"]) {
    if (event["kind"] == "ipi") {
      for (const json& target : event["to"]) {
        logged.insert({event["cpu"].get<int>(), target.get<int>(), event["t_us"].get<double>()});
      }
    }
  }
  // Starts are gathered in a pass of their own, so a finish may precede its start in the array.
  std::map<uint64_t, json> starts;
  for (const json& event : Events()) {
    if (event["ph"] == "s") {
      starts[event["id"].get<uint64_t>()] = event;
    }
  }
  for (const json& event : Events()) {
    if (event["ph"] == "f") {
      // A finish whose id has no start makes at() throw, which fails the test.
      const json& start = starts.at(event["id"].get<uint64_t>());
      EXPECT_EQ(start["ts"], event["ts"]);
      traced.insert({start["tid"].get<int>(), event["tid"].get<int>(), event["ts"].get<double>()});
    }
  }
  // Without this, two empty sets would compare equal and the test would pass having checked
  // nothing.
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(traced, logged);
}

TEST_F(TraceEvents, EachStatusCodeIsAnInstantOnItsProcessor) {
  std::multiset<std::pair<int, double>> logged, traced;
  for (const json& event : report_["events"]) {
    if (event["kind"] == "status_code") {
      logged.insert({event["cpu"].get<int>(), event["t_us"].get<double>()});
    }
  }
  for (const json& event : Events()) {
    if (event["ph"] == "i" && event["cat"] == "status-code") {
      traced.insert({event["tid"].get<int>(), event["ts"].get<double>()});
    }
  }
  EXPECT_FALSE(logged.empty());
  EXPECT_EQ(traced, logged);
}

TEST_F(TraceEvents, PhasesOfOneTrackFollowEachOther) {
  // Holds the end of the last phase seen on each track, so phases must be listed in time order
  // within a track. After one with ts 10 and dur 5, the next may start at 15 but not at 14.
  std::map<int, double> end_of;
  for (const json& event : Events()) {
    if (event["ph"] != "X") {
      continue;
    }
    const int track = event["tid"];
    const double start = event["ts"], end = start + event["dur"].get<double>();
    if (end_of.count(track)) {
      // The slack absorbs floating-point rounding in start plus duration.
      EXPECT_GE(start, end_of[track] - 1e-9) << event.dump();
    }
    end_of[track] = end;
  }
  EXPECT_EQ(end_of.size(), 8u) << "every processor has phases";
}

} // namespace
