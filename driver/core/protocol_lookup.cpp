// Protocol look-ups through the boot services.
#include "driver/core/service_layer.h"

EFI_STATUS LocateProtocolInterface(const EFI_GUID* Guid, VOID** Interface) {
  EFI_STATUS Status = BootServices->LocateProtocol(Guid, nullptr, Interface);
  // Whatever a failed look-up left behind names no interface.
  if (EFI_ERROR(Status)) {
    *Interface = nullptr;
  }
  return Status;
}
