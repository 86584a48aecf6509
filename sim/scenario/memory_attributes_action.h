// The scenario action {"do": "set_memory_attributes", "base": B, "length": L, "attributes": A}.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/scenario/session.h"

namespace sim {

// Calls the driver's SetMemoryAttributes on the BSP (the calling thread) with the action's range.
ActionResult SetMemoryAttributesAction(Firmware& firmware, const nlohmann::json& action);

} // namespace sim
