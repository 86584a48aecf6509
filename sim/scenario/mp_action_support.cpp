/*
 * Looks up the driver's MP services protocol in the firmware and builds the uniform result for
 * actions that find it missing.
 */
#include "sim/scenario/mp_action_support.h"

#include "driver/uefi/guids.h"

namespace sim {

EFI_MP_SERVICES_PROTOCOL* LocateMpServices(Firmware& firmware) {
  return static_cast<EFI_MP_SERVICES_PROTOCOL*>(
      firmware.FindProtocol(EFI_MP_SERVICES_PROTOCOL_GUID));
}

ActionResult MpServicesNotInstalled(const char* name) {
  return {name, EFI_NOT_FOUND, "the MP services protocol is not installed", nullptr};
}

} // namespace sim
