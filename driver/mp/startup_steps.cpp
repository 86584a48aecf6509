// The driver's own steps during the MP start-up run on the APs through its StartupAllAPs' request,
// one AP at a time. The interface lets such a call wait for ever, and a timed-out one keep its APs;
// either would let one dead core hang the boot or hold the MP services for good. So every step is
// bounded per AP: an AP still holding the step after StartupStepApMicroseconds is given up
// (disabled and reported), and the step goes on with the next AP until every AP that took part is
// done or given up. The BSP drives the step itself: the timer that would carry a timed-out call on
// cannot run inside the start-up's own notification. The bound is counted in the stalls between the
// BSP's looks at the APs, so it costs no measurement of the time-stamp counter's rate, which a
// deadline of StartupAllAPs would take.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_enable.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/dispatch_deadline.h"
#include "driver/mp/hidden_threads.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/uefi/guids.h"

namespace {

// An AP of the step that has been handed the procedure but has not returned from it.
BOOLEAN HoldsTheStep(UINT64 Number) {
  if (ApRequests[Number].Kind != ApRequestAllAps) {
    return FALSE;
  }
  UINT32 State = LockedCpuDataState(Number);
  return State == CpuStateReady || State == CpuStateBusy;
}

VOID GiveUpApsHoldingTheStep(MpSystemDataRecord* Mp) {
  for (UINT64 Number = 0; BelowCpuCount(Number, Mp->NumberOfCpus); Number++) {
    if (Number != Mp->BspNumber && HoldsTheStep(Number)) {
      GiveUpAp(Number);
    }
  }
}

} // namespace

// Passes of the pending step until it ends, or until SilenceMicroseconds pass without an AP of it
// finishing. A pass in which an AP finished has handed the step to the next one, whose procedure
// may well have returned within the hand-over's own IPI waits: the next pass comes at once, and the
// BSP stalls only after a pass in which nothing finished.
BOOLEAN DriveStepWhileApsAnswer(UINT64 SilenceMicroseconds) {
  MpSystemDataRecord* Mp = MpRecord();
  UINT64 Seen = Mp->FinishedCount;
  UINT64 Waited = 0;
  while (AllApsInBackground && Waited < SilenceMicroseconds) {
    AllApsTimerNotify(nullptr, nullptr);
    if (!AllApsInBackground) {
      break;
    }
    if (Mp->FinishedCount != Seen) {
      Seen = Mp->FinishedCount;
      Waited = 0;
      continue;
    }
    StallMicroseconds(ApPollMicroseconds);
    Waited += ApPollMicroseconds;
  }
  return !AllApsInBackground;
}

VOID FinishStartupStep() {
  MpSystemDataRecord* Mp = MpRecord();
  // Each round gives up at least one AP, so there are at most as many rounds as APs.
  for (UINT64 Round = 0; Round < MaximumCpus && AllApsInBackground; Round++) {
    GiveUpApsHoldingTheStep(Mp);
    DriveStepWhileApsAnswer(StartupStepApMicroseconds);
  }
}

// EFI_TIMEOUT when an AP had to be given up.
EFI_STATUS RunStartupStepOnAps(EFI_AP_PROCEDURE Procedure, VOID* Argument) {
  // The driver's own steps reach the secondary threads the platform keeps from callers.
  BOOLEAN Outer = DriverOwnDispatch;
  DriverOwnDispatch = TRUE;
  EFI_STATUS Status = BeginAllApsRequest(Procedure, TRUE, Argument);
  if (EFI_ERROR(Status)) {
    DriverOwnDispatch = Outer;
    return Status;
  }
  DriveStepWhileApsAnswer(StartupStepApMicroseconds);
  Status = AllApsInBackground ? EFI_TIMEOUT : EFI_SUCCESS;
  FinishStartupStep();
  DriverOwnDispatch = Outer;
  return Status;
}
