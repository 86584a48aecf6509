// The scenario action {"do": "interrupt", "cpu": K, "vector": V} (optional "error_code", "rip"):
// raises vector V on processor K as the hardware would, through the driver's IDT.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/machine/machine.h"
#include "sim/scenario/session.h"

namespace sim {

// On the BSP the action runs on the calling thread, which must be the BSP's; BspStopped passes
// through when the BSP stops in the handler.
ActionResult RaiseInterruptAction(Machine& machine, const nlohmann::json& action);

} // namespace sim
