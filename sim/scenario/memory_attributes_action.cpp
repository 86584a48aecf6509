// The set_memory_attributes action: the driver's SetMemoryAttributes called on the BSP, the same
// function the CPU architectural protocol's member calls.
#include "sim/scenario/memory_attributes_action.h"

#include <cstdio>

#include "driver/mtrr/memory_attributes.h"
#include "sim/scenario/scenario.h"

namespace sim {

ActionResult SetMemoryAttributesAction(Firmware& firmware, const nlohmann::json& action) {
  uint64_t base = ScenarioNumber(action.value("base", nlohmann::json(0)), "action.base");
  uint64_t length = ScenarioNumber(action.value("length", nlohmann::json(0)), "action.length");
  uint64_t attributes =
      ScenarioNumber(action.value("attributes", nlohmann::json(0)), "action.attributes");
  char range[96];
  std::snprintf(range, sizeof range, "[0x%llx, +0x%llx) attributes 0x%llx",
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(attributes));
  EFI_STATUS status = SetMemoryAttributes(base, length, attributes);
  firmware.DispatchPendingNotifies();
  return {"set_memory_attributes", status, range};
}

}  // namespace sim
