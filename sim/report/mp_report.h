// The report's mp section: the MP bookkeeping the start-up left in MpSystemData, and each
// processor's block decoded.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "driver/mp/mp_system_data.h"
#include "sim/scenario/session.h"

namespace sim {

// number_of_cpus, maximum_number_of_cpus, enabled_cpus, bsp_number and one entry per processor
// number; number_of_cpus is 0 while the multiprocessor start-up has not run.
nlohmann::json MpJson();
std::string RenderMpText(const nlohmann::json& report);

// Whether the processor described itself in its block: its start-up filled the identification
// record, whose version token is never 0 once filled. An AP that never ran its start-up procedure
// that far has no location, microcode result or identification of its own.
bool DescribedItself(const CpuDataBlock& block);

// The name of a processor state ("idle", "disabled", ...), or "unknown".
const char* CpuStateName(uint32_t state);

} // namespace sim
