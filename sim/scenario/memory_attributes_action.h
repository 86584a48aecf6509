// The scenario action {"do": "set_memory_attributes", "base": B, "length": L, "attributes": A}.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/scenario/session.h"

namespace sim {

// Calls SetMemoryAttributes of the installed CPU architectural protocol on the BSP (the calling
// thread) with the action's range; without that protocol, the driver's function directly.
ActionResult SetMemoryAttributesAction(Firmware& firmware, const nlohmann::json& action);

} // namespace sim
