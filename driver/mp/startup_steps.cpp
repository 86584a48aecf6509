// The driver's own steps during the MP start-up run on the APs through its StartupAllAPs, one AP at
// a time. The interface lets such a call wait for ever, and a timed-out one keep its APs; either
// would let one dead core hang the boot or hold the MP services for good. So every step is bounded
// per AP: an AP still holding the step after StartupStepApMicroseconds is given up (disabled and
// reported), and the step goes on with the next AP until every AP that took part is done or given
// up. The BSP drives the step itself: the timer that would carry a timed-out call on cannot run
// inside the start-up's own notification.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/mp_services.h"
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
  for (UINT64 Number = 0; Number < Mp->NumberOfCpus && Number < MaximumCpus; Number++) {
    if (Number != Mp->BspNumber && HoldsTheStep(Number)) {
      GiveUpAp(Number);
    }
  }
}

// Passes of the pending step until it ends, or until StartupStepApMicroseconds pass without an AP
// of it finishing.
VOID DriveStep(MpSystemDataRecord* Mp) {
  UINT64 Seen = Mp->FinishedCount;
  UINT64 Waited = 0;
  while (AllApsInBackground && Waited < StartupStepApMicroseconds) {
    AllApsTimerNotify(nullptr, nullptr);
    if (!AllApsInBackground) {
      return;
    }
    StallMicroseconds(ApPollMicroseconds);
    Waited = Mp->FinishedCount != Seen ? 0 : Waited + ApPollMicroseconds;
    Seen = Mp->FinishedCount;
  }
}

} // namespace

VOID FinishStartupStep() {
  MpSystemDataRecord* Mp = MpRecord();
  // Each round gives up at least one AP, so there are at most as many rounds as APs.
  for (UINT64 Round = 0; Round < MaximumCpus && AllApsInBackground; Round++) {
    GiveUpApsHoldingTheStep(Mp);
    DriveStep(Mp);
  }
}

EFI_STATUS RunStartupStepOnAps(EFI_AP_PROCEDURE Procedure, VOID* Argument) {
  EFI_MP_SERVICES_PROTOCOL* Services = const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol);
  BOOLEAN Outer = DriverOwnDispatch;
  DriverOwnDispatch = TRUE;
  EFI_STATUS Status = Services->StartupAllAPs(Services, Procedure, TRUE, nullptr,
                                              StartupStepApMicroseconds, Argument, nullptr);
  FinishStartupStep();
  DriverOwnDispatch = Outer;
  return Status;
}
