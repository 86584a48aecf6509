// The event log in the report: the JSON member "events", a list of {t_us, cpu, kind, ...} in time
// order with the driver's procedures and the codes named, and its text rendering (cpusim
// --events).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

nlohmann::json EventsJson(Session& session);
std::string RenderEventsText(const nlohmann::json& report);

// The name of a driver function the simulator is handed as an address (an AP procedure, a notify
// function), or "" when it is none the simulator knows.
std::string DriverFunctionName(uint64_t address);

// A virtual time for people: "0 us", "12.5 us", "3.000 ms", "1.050000 s".
std::string FormatMicroseconds(double us);
// The same in at most three digits: "50 ms", "3 ms", "1.02 s".
std::string FormatMicrosecondsShort(double us);

} // namespace sim
