// The MP services protocol instance the driver installs, in the image's read-only data.
#include "driver/mp/mp_services_protocol.h"

const EFI_MP_SERVICES_PROTOCOL MpServicesProtocol = {
    GetGeneralMPInfo, GetProcessorContext, StartupAllAPs, StartupThisAP, SwitchBSP,
    SendIPI,          EnableDisableAP,     WhoAmI,
};
