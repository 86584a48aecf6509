// Handing procedures to the APs: the hand-over itself, what the AP runs on waking, and the requests
// of StartupAllAPs and StartupThisAP that the BSP carries on in the background after a time-out.
#pragma once

#include "driver/mp/mp_system_data.h"
#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// Hands Procedure to the AP of Block: stores it with its argument, then wakes the AP with INIT and
// a start-up IPI through the wake-up buffer. The AP's state is not changed here. EFI_NOT_READY
// when there is no wake-up buffer to send it to.
EFI_STATUS ApDispatch(CpuDataBlock* Block, EFI_AP_PROCEDURE Procedure, VOID* Argument);

// What every AP runs from the start-up code after its start-up: the procedure handed to it.
EFIAPI VOID RunAssignedProcedure();

// StartupThisAP's work without the caller checks of BeginExclusiveMpCall, for the driver's own
// callers that hold the MP services already.
EFI_STATUS RunProcedureOnAp(EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                            UINTN TimeoutInMicroSecs, VOID* ProcArguments);

// Starts what StartupAllAPs starts (the same selection of the idle APs, the same passes over them)
// without waiting for it and without a deadline: the request is carried on as after a time-out,
// with no timer armed and no event to signal, and the caller drives it with AllApsTimerNotify.
// EFI_NOT_READY while an earlier request is still carried on: the caller finishes that one first.
EFI_STATUS BeginAllApsRequest(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                              VOID* ProcArguments);

// The lowest-numbered AP waiting its turn in a single-thread StartupAllAPs; EFI_NOT_FOUND when
// none waits.
EFI_STATUS FindWaitingAp(UINT64* ProcessorNumber);

// True when any processor other than the BSP is ready for or busy with a procedure.
BOOLEAN AnyApActive();

// Notify functions of the periodic timers that carry a timed-out request on in the background.
EFIAPI VOID AllApsTimerNotify(EFI_EVENT Event, VOID* Context);
EFIAPI VOID ThisApTimerNotify(EFI_EVENT Event, VOID* Context);
