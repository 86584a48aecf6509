// MTRRs in a scenario: a profile's "mtrrs" member, the registers an earlier boot phase left.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

// Where a member of a processor's profile stands in the scenario document: "mtrrs.variable" may
// be "machine.profile.mtrrs.variable" or "machine.processor_overrides[1].profile.mtrrs.variable".
using ProfileMemberPath = std::function<std::string(const std::string& member)>;

// Checks the profile's MTRR capability against variable_mtrr_count, lays the profile's "mtrrs"
// member over its MSRs, then gives the processor every MTRR register it still lacks (zero).
// Throws ScenarioError naming the member at fault by its path.
void BuildScenarioMtrrs(const nlohmann::json& profile, ProcessorProfile& out,
                        const ProfileMemberPath& path);

// "UC", "WC", "WT", "WP", "WB" or a number.
uint8_t ScenarioMemoryType(const nlohmann::json& value, const std::string& where);

} // namespace sim
