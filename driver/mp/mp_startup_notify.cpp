// The trigger of the multiprocessor start-up. So far it only locates the memory test protocol.
#include "driver/core/service_layer.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/wake_up_buffer.h"

EFIAPI VOID MpStartupNotify(EFI_EVENT, VOID*) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(&EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, nullptr,
                                             &Interface))) {
    return; // runs again when the protocol is installed
  }
  MemoryTestProtocol = static_cast<EFI_GENERIC_MEMORY_TEST_PROTOCOL*>(Interface);
}
