// The MP services run on the BSP, and those that hand work to APs or wait for them one call at a
// time: their bookkeeping (the counters, the saved procedure, the request records) holds one call.
// A second call could come from a timer notification that runs during the first one's stalls, or
// from a procedure that calls the services on an AP; either would overwrite the first one's work.
#pragma once

#include "driver/uefi/base_types.h"

// EFI_DEVICE_ERROR when the calling processor is not the BSP, else EFI_SUCCESS. Before the MP
// start-up has described the processors only the BSP runs driver code.
EFI_STATUS CheckCalledOnBsp();

// Takes the MP services for one call: EFI_DEVICE_ERROR off the BSP, EFI_NOT_READY while another
// call holds them. On success the caller ends the call with EndExclusiveMpCall.
EFI_STATUS BeginExclusiveMpCall();
VOID EndExclusiveMpCall();

// Non-zero while a call holds the MP services. Taken by an atomic exchange: a timer notification
// may interrupt the BSP between a test and a store.
extern UINT8 MpCallInProgress;
