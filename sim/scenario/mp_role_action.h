// The scenario actions that change processor roles through the driver's MP services protocol, on
// the BSP as another driver would:
//   {"do": "switch_bsp", "cpu": N, "enable_old_bsp": B}
//   {"do": "enable_disable_ap", "cpu": N, "enable": B, "health": {"flags": F, "test_status": T}}
//   {"do": "send_ipi", "cpu": N, "vector": V, "delivery_mode": M}
// Each entry's status is the call's; switch_bsp adds the BSP afterwards, send_ipi what the target
// did with the interrupt.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"
#include "sim/scenario/session.h"

namespace sim {

ActionResult SwitchBspAction(Firmware& firmware, const nlohmann::json& action);
ActionResult EnableDisableApAction(Firmware& firmware, const nlohmann::json& action);
ActionResult SendIpiAction(Firmware& firmware, const nlohmann::json& action);

} // namespace sim
