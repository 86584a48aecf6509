// Interrupt enable and disable through the protocol, and the driver's record of which was last.
// In SMM the interrupt flag belongs to the SMM environment, so EnableInterrupt only records.
#include "driver/arch/primitives.h"
#include "driver/core/driver_interfaces.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"

// A failed InSmm call counts as running outside SMM; the answer starts FALSE so that a call that
// fails without writing it is never read uninitialised.
BOOLEAN RunningInSmm() {
  if (SmmBase == nullptr) {
    return FALSE;
  }
  BOOLEAN InSmm = FALSE;
  if (EFI_ERROR(SmmBase->InSmm(SmmBase, &InSmm))) {
    return FALSE;
  }
  return InSmm != FALSE ? TRUE : FALSE;
}

EFIAPI EFI_STATUS EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  if (!RunningInSmm()) {
    InterruptsOn();
  }
  InterruptState = TRUE;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  InterruptsOff();
  InterruptState = FALSE;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS GetInterruptState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* State) {
  if (State == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *State = InterruptState;
  return EFI_SUCCESS;
}
