// StartupThisAP: a procedure on one idle AP, the BSP polling its state until it has finished or
// the deadline passes; after a time-out the periodic CheckThisApEvent timer collects it in the
// background and signals the caller's event.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/dispatch_deadline.h"
#include "driver/mp/hidden_threads.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/s3/os_hand_off.h"

namespace {

BOOLEAN AnyApInBackground(const MpSystemDataRecord* Record) {
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    if (ApRequests[Number].Kind == ApRequestThisApInBackground) {
      return TRUE;
    }
  }
  return FALSE;
}

// Each timed-out AP keeps its own request and event, so a second timed-out call, to another AP,
// does not make the first one's AP uncollectable. MpSystemData's PendingWaitEvent stays with a
// timed-out StartupAllAPs, whose event it would otherwise replace.
VOID MoveToBackground(MpSystemDataRecord* Record, UINT64 Number, EFI_EVENT WaitEvent) {
  ApRequests[Number].Kind = ApRequestThisApInBackground;
  ApRequests[Number].WaitEvent = WaitEvent;
  Record->PendingProcessorNumber = Number;
  BootServices->SetTimer(reinterpret_cast<EFI_EVENT>(Record->CheckThisApEvent), TimerPeriodic,
                         BackgroundTimerPeriod);
}

} // namespace

// An AP disabled while the caller waits for it will not finish: the wait ends with EFI_ABORTED
// instead of lasting until the deadline, or for ever.
EFI_STATUS RunProcedureOnAp(EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                            UINTN TimeoutInMicroSecs, VOID* ProcArguments) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= Record->NumberOfCpus ||
      ProcessorNumber >= MaximumCpus || ProcessorNumber == Record->BspNumber ||
      Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (LockedCpuDataState(ProcessorNumber) != CpuStateIdle ||
      ApRequests[ProcessorNumber].Kind != ApRequestNone || HiddenFromCallers(ProcessorNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Deadline = ComputeDeadline(TimeoutInMicroSecs);
  ApRequests[ProcessorNumber].Kind = ApRequestThisAp;
  ApRequests[ProcessorNumber].HandedOver = TRUE;
  // Taken from the hand-over on, as StartupAllAPs takes its APs: until the AP marks itself busy,
  // nothing else may hand it work or reset it.
  SetCpuDataState(ProcessorNumber, CpuStateReady);
  ApDispatch(CpuDataOf(ProcessorNumber), Procedure, ProcArguments);
  for (;;) {
    UINT32 State = LockedCpuDataState(ProcessorNumber);
    if (State == CpuStateFinished) {
      SetCpuDataState(ProcessorNumber, CpuStateIdle);
      EndApRequest(ProcessorNumber);
      ReparkAp(ProcessorNumber);
      return EFI_SUCCESS;
    }
    if (State == CpuStateDisabled) {
      EndApRequest(ProcessorNumber);
      return EFI_ABORTED;
    }
    if (DeadlinePassed(Deadline)) {
      MoveToBackground(Record, ProcessorNumber, WaitEvent);
      return EFI_TIMEOUT;
    }
    StallMicroseconds(ApPollMicroseconds);
  }
}

// A call made on an AP, or while another call is in progress, is refused before anything changes.
EFIAPI EFI_STATUS StartupThisAP(EFI_MP_SERVICES_PROTOCOL*, EFI_AP_PROCEDURE Procedure,
                                UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                UINTN TimeoutInMicroSecs, VOID* ProcArguments) {
  EFI_STATUS Status = BeginExclusiveMpCall();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status =
      RunProcedureOnAp(Procedure, ProcessorNumber, WaitEvent, TimeoutInMicroSecs, ProcArguments);
  EndExclusiveMpCall();
  return Status;
}

// Collects every timed-out AP that has finished (signalling its caller's event) and every one
// that was disabled meanwhile (whose event is never signalled: its procedure did not complete);
// the timer stops once none is left.
EFIAPI VOID ThisApTimerNotify(EFI_EVENT, VOID*) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    return;
  }
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    ApRequest& Request = ApRequests[Number];
    if (Request.Kind != ApRequestThisApInBackground) {
      continue;
    }
    UINT32 State = LockedCpuDataState(Number);
    if (State == CpuStateFinished) {
      if (Request.WaitEvent != nullptr) {
        BootServices->SignalEvent(Request.WaitEvent);
      }
      SetCpuDataState(Number, CpuStateIdle);
      EndApRequest(Number);
      ReparkAp(Number);
    } else if (State == CpuStateDisabled) {
      EndApRequest(Number);
    }
  }
  if (!AnyApInBackground(Record)) {
    BootServices->SetTimer(reinterpret_cast<EFI_EVENT>(Record->CheckThisApEvent), TimerCancel, 0);
  }
}
