// The set_memory_attributes action: SetMemoryAttributes of the installed CPU architectural
// protocol, called on the BSP as another driver would call it. When the entry stopped before the
// protocol was installed, the driver's function that the member calls is called directly.
#include "sim/scenario/memory_attributes_action.h"

#include <cstdio>

#include "driver/mtrr/memory_attributes.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/scenario/scenario.h"

namespace sim {

ActionResult SetMemoryAttributesAction(Firmware& firmware, const nlohmann::json& action) {
  uint64_t base = NumberMember(action, "", "base", 0);
  uint64_t length = NumberMember(action, "", "length", 0);
  uint64_t attributes = NumberMember(action, "", "attributes", 0);
  char range[96];
  std::snprintf(range, sizeof range, "[0x%llx, +0x%llx) attributes 0x%llx",
                static_cast<unsigned long long>(base), static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(attributes));
  auto* cpu =
      static_cast<EFI_CPU_ARCH_PROTOCOL*>(firmware.FindProtocol(EFI_CPU_ARCH_PROTOCOL_GUID));
  EFI_STATUS status = EFI_SUCCESS;
  std::string how;
  if (cpu != nullptr) {
    status = cpu->SetMemoryAttributes(cpu, base, length, attributes);
  } else {
    status = SetMemoryAttributes(base, length, attributes);
    how = " (no CPU architectural protocol: the driver's function called directly)";
  }
  firmware.DispatchPendingNotifies();
  return {"set_memory_attributes", status, range + how};
}

} // namespace sim
