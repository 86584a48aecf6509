// What the actions that call the driver's MP services protocol share: finding the protocol, the
// entry of an action that found none.
#pragma once

#include <nlohmann/json.hpp>

#include "driver/uefi/protocols/mp_services.h"
#include "sim/firmware/firmware.h"
#include "sim/scenario/session.h"

namespace sim {

// The installed protocol, or null.
EFI_MP_SERVICES_PROTOCOL* LocateMpServices(Firmware& firmware);
// EFI_NOT_FOUND: "the MP services protocol is not installed".
ActionResult MpServicesNotInstalled(const char* name);

} // namespace sim
