// The event log in the Trace Event Format, the JSON that Perfetto and chrome://tracing open: one
// track per processor, its phases as complete events, IPIs as flow events from the sender's track
// to each target's, and the marks (status codes, exceptions, hazards, ...) as instant events, all
// in virtual microseconds.
#pragma once

#include <nlohmann/json.hpp>

namespace sim {

// From a built report (its "events" and "processors").
nlohmann::json TraceEventsJson(const nlohmann::json& report);

} // namespace sim
