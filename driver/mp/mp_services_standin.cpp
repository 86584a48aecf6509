// TEMPORARY stand-ins for the MP services (mp_services.h) until their implementation lands: just
// enough for the start-up to link and install a protocol. Nothing here is the real behaviour:
// every member answers EFI_UNSUPPORTED, the timers do nothing, and an AP woken with
// RunAssignedProcedure returns at once.
#include "driver/mp/mp_services.h"

namespace {

EFIAPI EFI_STATUS UnsupportedStartupAllAPs(EFI_MP_SERVICES_PROTOCOL*, EFI_AP_PROCEDURE, BOOLEAN,
                                           EFI_EVENT, UINTN, VOID*, UINTN*) {
  return EFI_UNSUPPORTED;
}

} // namespace

const EFI_MP_SERVICES_PROTOCOL MpServicesProtocol = {
    nullptr, nullptr, UnsupportedStartupAllAPs, nullptr, nullptr, nullptr, nullptr, nullptr,
};

EFIAPI VOID RunAssignedProcedure() {}

EFIAPI VOID AllApsTimerNotify(EFI_EVENT, VOID*) {}

EFIAPI VOID ThisApTimerNotify(EFI_EVENT, VOID*) {}

EFI_STATUS SelectBsp(EFI_MP_SERVICES_PROTOCOL*) {
  return EFI_UNSUPPORTED;
}

BOOLEAN AnyApActive() {
  return FALSE;
}
