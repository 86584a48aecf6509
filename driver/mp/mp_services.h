// The driver's MP services: the protocol instance it installs and calls itself, and the AP-side
// procedure runner and the background timers that the MP start-up wires up.
#pragma once

#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// The constant protocol instance, installed at the end of the MP start-up.
extern const EFI_MP_SERVICES_PROTOCOL MpServicesProtocol;

// What every AP runs from the start-up code after its start-up: the procedure handed to it.
EFIAPI VOID RunAssignedProcedure();

// Notify functions of the periodic timers that carry a timed-out request on in the background.
EFIAPI VOID AllApsTimerNotify(EFI_EVENT Event, VOID* Context);
EFIAPI VOID ThisApTimerNotify(EFI_EVENT Event, VOID* Context);

// The BSP selection after every AP has started.
EFI_STATUS SelectBsp(EFI_MP_SERVICES_PROTOCOL* MpServices);

// True when any processor other than the BSP is ready for or busy with a procedure.
BOOLEAN AnyApActive();
