// Registration of interrupt and exception handlers. The common interrupt entry reads the slot on
// every interrupt, so a change takes effect at the next interrupt on that vector. Replacing a
// handler takes two calls: unregister with null, then register.
#include "driver/arch/descriptor_tables.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"

EFIAPI EFI_STATUS RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE InterruptType,
                                           EFI_CPU_INTERRUPT_HANDLER InterruptHandler) {
  if (InterruptType < 0 || InterruptType >= static_cast<INTN>(InterruptVectorCount)) {
    return EFI_UNSUPPORTED;
  }
  // One pointer-sized store; volatile so that it is neither dropped nor split.
  volatile EFI_CPU_INTERRUPT_HANDLER& Slot = ExternalVectorTable[InterruptType];
  if (InterruptHandler == nullptr && Slot == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (InterruptHandler != nullptr && Slot != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  Slot = InterruptHandler;
  return EFI_SUCCESS;
}
