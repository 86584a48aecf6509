// MTRRs in a scenario: a profile's "mtrrs" member, the registers an earlier boot phase left.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"

namespace sim {

// Lays the profile's "mtrrs" member over its MSRs, then gives the processor every MTRR register it
// still lacks (zero). Throws ScenarioError naming the member at fault inside the profile
// ("mtrrs.variable[0]").
void BuildScenarioMtrrs(const nlohmann::json& profile, ProcessorProfile& out);

// "UC", "WC", "WT", "WP", "WB" or a number.
uint8_t ScenarioMemoryType(const nlohmann::json& value, const std::string& where);

} // namespace sim
