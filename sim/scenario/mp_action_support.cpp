/*
 * Gives the MP services actions a common lookup of the protocol, a common result when it is
 * absent, and strict reading of boolean members.
 */
#include "sim/scenario/mp_action_support.h"

#include <stdexcept>

#include "driver/uefi/guids.h"

namespace sim {

EFI_MP_SERVICES_PROTOCOL* LocateMpServices(Firmware& firmware) {
  return static_cast<EFI_MP_SERVICES_PROTOCOL*>(
      firmware.FindProtocol(EFI_MP_SERVICES_PROTOCOL_GUID));
}

ActionResult MpServicesNotInstalled(const char* name) {
  return {name, EFI_NOT_FOUND, "the MP services protocol is not installed", nullptr};
}

// A member that is present but null or a number throws; only a missing one yields absent.
bool ActionFlag(const nlohmann::json& action, const char* name, bool absent) {
  auto it = action.find(name);
  if (it == action.end()) {
    return absent;
  }
  if (!it->is_boolean()) {
    throw std::runtime_error(std::string("action.") + name + ": expected true or false");
  }
  return it->get<bool>();
}

} // namespace sim
