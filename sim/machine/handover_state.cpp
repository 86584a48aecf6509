// The BSP as the earlier boot phases leave it. Like RESET and INIT this is not a register write of
// the processor's own, so it appears in none of its logs.
#include "sim/machine/handover_state.h"

#include "sim/machine/control_registers.h"

namespace sim {

void EnterFirmwareHandOverState(Processor& bsp) {
  bsp.cr0 = kCr0Paging | kCr0NumericError | kCr0ExtensionType | kCr0MonitorCoprocessor |
            kCr0ProtectionEnable;
  bsp.cr4 = kCr4PhysicalAddressExtension | kCr4OsFxsr | kCr4OsXmmExceptions;
  bsp.SetMsr(kEferMsr, bsp.Msr(kEferMsr).value_or(0) | kEferLongModeEnable | kEferLongModeActive);
}

} // namespace sim
