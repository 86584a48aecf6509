// The MP services protocol instance the driver installs, in the image's read-only data. The
// members that change processor roles are not built yet: their slots answer EFI_UNSUPPORTED.
#include "driver/mp/mp_services.h"

namespace {

EFIAPI EFI_STATUS SwitchBspNotAvailable(EFI_MP_SERVICES_PROTOCOL*, UINTN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}

EFIAPI EFI_STATUS SendIpiNotAvailable(EFI_MP_SERVICES_PROTOCOL*, UINTN, UINTN, UINTN) {
  return EFI_UNSUPPORTED;
}

EFIAPI EFI_STATUS EnableDisableApNotAvailable(EFI_MP_SERVICES_PROTOCOL*, UINTN, BOOLEAN,
                                              EFI_MP_HEALTH*) {
  return EFI_UNSUPPORTED;
}

} // namespace

const EFI_MP_SERVICES_PROTOCOL MpServicesProtocol = {
    GetGeneralMPInfo,
    GetProcessorContext,
    StartupAllAPs,
    StartupThisAP,
    SwitchBspNotAvailable,
    SendIpiNotAvailable,
    EnableDisableApNotAvailable,
    WhoAmI,
};
