// The scenario actions that run procedures on APs through the driver's MP services protocol:
//   {"do": "startup_all_aps", "procedure": P, "duration_us": D, "single_thread": B,
//    "timeout_us": T, "wait_event": W}
//   {"do": "startup_this_ap", "cpu": N, "procedure": P, "duration_us": D, "timeout_us": T,
//    "wait_event": W}
// P is "record" (records the processor and the time, then takes D microseconds of virtual time)
// or "never_return". The report entry gets ran_on, runs, failed_cpu_list and wait_event, read
// when the report is built, so that work finished in the background by later actions shows.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/scenario/session.h"

namespace sim {

ActionResult StartupAllApsAction(Firmware& firmware, const nlohmann::json& action);
ActionResult StartupThisApAction(Firmware& firmware, const nlohmann::json& action);

} // namespace sim
