// Status codes go to the status-code runtime protocol, located on first use. Sending never fails
// the caller: without the protocol the report is dropped and EFI_UNSUPPORTED returned.
#include "driver/core/service_layer.h"
#include "driver/mp/local_apic.h"
#include "driver/uefi/guids.h"

EFI_STATUS ReportCpuStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                               UINT32 Instance, const EFI_GUID* CallerId,
                               const EFI_STATUS_CODE_DATA* Data) {
  if (StatusCodeProtocol == nullptr) {
    // The protocol may be called on any processor, but locating it is a boot service, which
    // belongs to the BSP: a report from an AP before the BSP has found the protocol is dropped.
    if (BootServices == nullptr || !RunningOnBsp()) {
      return EFI_UNSUPPORTED;
    }
    VOID* Interface = nullptr;
    if (EFI_ERROR(LocateProtocolInterface(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &Interface)) ||
        Interface == nullptr) {
      return EFI_UNSUPPORTED;
    }
    StatusCodeProtocol = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(Interface);
  }
  return StatusCodeProtocol->ReportStatusCode(Type, Value, Instance, CallerId, Data);
}
