// The report's mp section: the MP bookkeeping the start-up left in MpSystemData, and each
// processor's block decoded.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// number_of_cpus, maximum_number_of_cpus, enabled_cpus, bsp_number and one entry per processor
// number; number_of_cpus is 0 while the multiprocessor start-up has not run.
nlohmann::json MpJson();
std::string RenderMpText(const nlohmann::json& report);

// The name of a processor state ("idle", "disabled", ...), or "unknown".
const char* CpuStateName(uint32_t state);

} // namespace sim
