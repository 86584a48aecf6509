// Runs of polls in the event log. The driver waits for a field that another processor sets by
// stalling a while between looks at it, so a long wait is a run of identical stalls of one
// processor, each beginning where the one before ended, whatever the other processors do
// meanwhile. The text log writes such a run as one line with its count and span, and the timeline
// draws it as one stall, so that a wait of a second is compressed like any other long wait. The
// JSON report keeps every stall as it was recorded.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace sim {

struct PollRun {
  // The stalls the event stands for (the log's own folded repeats included): 1 for an event on
  // its own, more for the first stall of a run, 0 for a later stall of a run, which the first
  // stands for.
  uint64_t polls = 1;
  double end_us = 0; // where the last of them ends (an event's own time, if it is no stall)
};

// One for each of the events (the report's "events", in time order).
std::vector<PollRun> PollRuns(const nlohmann::json& events);

// The events as the timeline draws them: each run of polls as its first stall, its "us" the whole
// run, "polls" its count and "poll_us" the length of one; a stall on its own as it is.
nlohmann::json EventsWithPollRunsJoined(const nlohmann::json& events);

} // namespace sim
