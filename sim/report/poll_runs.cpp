// Finding the runs of identical, back-to-back stalls of each processor in the event log.
#include "sim/report/poll_runs.h"

#include <cmath>
#include <map>

namespace sim {

using nlohmann::json;

namespace {

// What two stalls of one run share: everything but when they happened and the log's count of
// folded repeats.
json StallIdentity(const json& event) {
  json identity = event;
  for (const char* member : {"t_us", "repeated_after", "repeated_until_us"}) {
    identity.erase(member);
  }
  return identity;
}

// A stall of the log and the identical ones folded into it, up to where the last of them ends.
PollRun OwnRun(const json& event) {
  const double t = event["t_us"].get<double>();
  if (event["kind"] != "stall") {
    return {1, t};
  }
  const double last = event.value("repeated_until_us", t);
  return {1 + event.value("repeated_after", uint64_t{0}), last + event["us"].get<double>()};
}

// Times are whole nanoseconds written in microseconds.
bool SameTime(double a_us, double b_us) {
  return std::fabs(a_us - b_us) < 5e-4;
}

} // namespace

std::vector<PollRun> PollRuns(const json& events) {
  std::vector<PollRun> runs;
  runs.reserve(events.size());
  std::map<int, size_t> open; // the first stall of each processor's run that may go on
  for (size_t i = 0; i < events.size(); ++i) {
    const json& event = events[i];
    runs.push_back(OwnRun(event));
    if (event["cpu"].is_null()) {
      continue;
    }
    const int cpu = event["cpu"].get<int>();
    auto first = open.find(cpu);
    if (event["kind"] != "stall") {
      if (first != open.end()) {
        open.erase(first);
      }
      continue;
    }
    if (first != open.end() && SameTime(event["t_us"].get<double>(), runs[first->second].end_us) &&
        StallIdentity(event) == StallIdentity(events[first->second])) {
      runs[first->second].polls += runs[i].polls;
      runs[first->second].end_us = runs[i].end_us;
      runs[i].polls = 0;
    } else {
      open[cpu] = i;
    }
  }
  return runs;
}

json EventsWithPollRunsJoined(const json& events) {
  const std::vector<PollRun> runs = PollRuns(events);
  json joined = json::array();
  for (size_t i = 0; i < events.size(); ++i) {
    if (runs[i].polls == 0) {
      continue;
    }
    json event = events[i];
    if (event["kind"] == "stall" && runs[i].polls > 1) {
      event["poll_us"] = event["us"];
      event["us"] = runs[i].end_us - event["t_us"].get<double>();
      event["polls"] = runs[i].polls;
      event.erase("repeated_after");
      event.erase("repeated_until_us");
    }
    joined.push_back(std::move(event));
  }
  return joined;
}

} // namespace sim
