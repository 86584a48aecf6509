// The scenario actions that play other code against the SMM side, as any code could:
// {"do": "raise_smi", "data": D, "command": C} and
// {"do": "write_variable", "name": N, "guid": G, "attributes": A, "data": "hex"}.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/scenario/session.h"

namespace sim {

// Writes the data byte (default 0x81) to the SMI data port and calls Trigger of the SMM control
// protocol with the command byte (default 0x55) on the BSP; the detail gives the handler's
// verdict. EFI_NOT_FOUND without the protocol.
ActionResult RaiseSmiAction(Firmware& firmware, const nlohmann::json& action);
// SetVariable through the runtime services table with the action's name, vendor GUID,
// attributes and data; its status is the action's.
ActionResult WriteVariableAction(Firmware& firmware, const nlohmann::json& action);

} // namespace sim
