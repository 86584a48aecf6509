// StartupAllAPs: a procedure on every idle AP, all at once or one after the other, with the BSP
// polling their states until all are done or the deadline passes; after a time-out the periodic
// CheckAllApsEvent timer carries the same passes on in the background.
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

// Marks every idle AP as taking part: the lowest-numbered one ready and, in single-thread mode,
// the others blocked. Every AP that cannot take part is listed in FailedCPUList.
VOID SelectParticipants(MpSystemDataRecord* Record, BOOLEAN SingleThread, UINTN* FailedCPUList) {
  UINT32 Mark = CpuStateReady;
  UINTN Failed = 0;
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    if (Number == Record->BspNumber) {
      continue;
    }
    if (LockedCpuDataState(Number) != CpuStateIdle || ApRequests[Number].Kind != ApRequestNone ||
        HiddenFromCallers(Number)) {
      if (FailedCPUList != nullptr) {
        FailedCPUList[Failed++] = Number;
      }
      continue;
    }
    Record->StartCount++;
    ApRequests[Number].Kind = ApRequestAllAps;
    ApRequests[Number].HandedOver = FALSE;
    SetCpuDataState(Number, Mark);
    if (SingleThread) {
      Mark = CpuStateBlocked;
    }
  }
}

// One AP of the request has ended: it is counted and takes part in nothing any more.
VOID CollectAp(MpSystemDataRecord* Record, UINT64 Number) {
  Record->FinishedCount++;
  EndApRequest(Number);
}

VOID HandOver(UINT64 Number, EFI_AP_PROCEDURE Procedure, VOID* Argument) {
  ApRequests[Number].HandedOver = TRUE;
  ApDispatch(CpuDataOf(Number), Procedure, Argument);
}

// In single-thread mode one AP of the request runs at a time: true while one is ready, busy or
// finished but not yet collected.
BOOLEAN TurnTaken(const MpSystemDataRecord* Record) {
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    if (Number != Record->BspNumber && ApRequests[Number].Kind == ApRequestAllAps &&
        LockedCpuDataState(Number) != CpuStateBlocked) {
      return TRUE;
    }
  }
  return FALSE;
}

// One pass over the APs of the request: hand the procedure to each ready AP that does not have it
// yet, and collect each finished one. An AP disabled while it took part will not finish: it is
// counted as ended, its state left as it is. In single-thread mode the lowest-numbered waiting AP
// then gets its turn once no other AP has it.
VOID DispatchPass(MpSystemDataRecord* Record, EFI_AP_PROCEDURE Procedure, VOID* Argument,
                  BOOLEAN SingleThread) {
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    ApRequest& Request = ApRequests[Number];
    if (Number == Record->BspNumber || Request.Kind != ApRequestAllAps) {
      continue;
    }
    UINT32 State = LockedCpuDataState(Number);
    if (State == CpuStateReady && !Request.HandedOver) {
      HandOver(Number, Procedure, Argument);
    } else if (State == CpuStateFinished) {
      CollectAp(Record, Number);
      SetCpuDataState(Number, CpuStateIdle);
      ReparkAp(Number);
    } else if (State == CpuStateDisabled) {
      CollectAp(Record, Number);
    }
  }
  UINT64 Next = 0;
  if (SingleThread && !TurnTaken(Record) && !EFI_ERROR(FindWaitingAp(&Next))) {
    SetCpuDataState(Next, CpuStateReady);
    HandOver(Next, Procedure, Argument);
  }
}

BOOLEAN AllCollected(const MpSystemDataRecord* Record) {
  return Record->FinishedCount == Record->StartCount;
}

VOID EndBackgroundRequest(MpSystemDataRecord* Record) {
  BootServices->SetTimer(reinterpret_cast<EFI_EVENT>(Record->CheckAllApsEvent), TimerCancel, 0);
  AllApsInBackground = FALSE;
  if (Record->PendingWaitEvent != 0) {
    BootServices->SignalEvent(reinterpret_cast<EFI_EVENT>(Record->PendingWaitEvent));
  }
}

// One pass of the background request; TRUE when it has ended.
BOOLEAN ContinueBackgroundRequest(MpSystemDataRecord* Record) {
  DispatchPass(Record, reinterpret_cast<EFI_AP_PROCEDURE>(Record->PendingProcedure),
               reinterpret_cast<VOID*>(Record->PendingArgument), Record->PendingSingleThread);
  if (!AllCollected(Record)) {
    return FALSE;
  }
  EndBackgroundRequest(Record);
  return TRUE;
}

// The request's counts start afresh and its APs are chosen.
VOID SelectRequest(MpSystemDataRecord* Record, BOOLEAN SingleThread, UINTN* FailedCPUList) {
  Record->FinishedCount = 0;
  Record->StartCount = 0;
  SelectParticipants(Record, SingleThread, FailedCPUList);
}

VOID CarryOnInBackground(MpSystemDataRecord* Record, EFI_AP_PROCEDURE Procedure,
                         VOID* ProcArguments, BOOLEAN SingleThread, EFI_EVENT WaitEvent) {
  Record->PendingProcedure = reinterpret_cast<UINT64>(Procedure);
  Record->PendingArgument = reinterpret_cast<UINT64>(ProcArguments);
  Record->PendingSingleThread = SingleThread;
  Record->PendingWaitEvent = reinterpret_cast<UINT64>(WaitEvent);
  AllApsInBackground = TRUE;
}

} // namespace

// A request still carried on in the background owns StartCount, FinishedCount and the saved
// procedure: a new call first gives it one more pass, and is refused with EFI_NOT_READY while it
// has not ended, rather than overwrite its bookkeeping and lose its APs.
static EFI_STATUS RunOnAllAps(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                              UINTN TimeoutInMicroSecs, VOID* ProcArguments, UINTN* FailedCPUList) {
  MpSystemDataRecord* Record = MpRecord();
  if (Procedure == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record == nullptr || Record->NumberOfCpus == 1) {
    return EFI_SUCCESS;
  }
  if (AllApsInBackground && !ContinueBackgroundRequest(Record)) {
    return EFI_NOT_READY;
  }
  UINT64 Deadline = ComputeDeadline(TimeoutInMicroSecs);
  SelectRequest(Record, SingleThread, FailedCPUList);
  for (;;) {
    DispatchPass(Record, Procedure, ProcArguments, SingleThread);
    if (AllCollected(Record)) {
      return EFI_SUCCESS;
    }
    if (DeadlinePassed(Deadline)) {
      CarryOnInBackground(Record, Procedure, ProcArguments, SingleThread, WaitEvent);
      BootServices->SetTimer(reinterpret_cast<EFI_EVENT>(Record->CheckAllApsEvent), TimerPeriodic,
                             BackgroundTimerPeriod);
      return EFI_TIMEOUT;
    }
    StallMicroseconds(ApPollMicroseconds);
  }
}

EFI_STATUS BeginAllApsRequest(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                              VOID* ProcArguments) {
  MpSystemDataRecord* Record = MpRecord();
  if (Procedure == nullptr || Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Record->NumberOfCpus == 1) {
    return EFI_SUCCESS;
  }
  if (AllApsInBackground) {
    return EFI_NOT_READY;
  }
  SelectRequest(Record, SingleThread, nullptr);
  CarryOnInBackground(Record, Procedure, ProcArguments, SingleThread, nullptr);
  return EFI_SUCCESS;
}

// A call made on an AP, or while another call is in progress, is refused before anything changes.
EFIAPI EFI_STATUS StartupAllAPs(EFI_MP_SERVICES_PROTOCOL*, EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs,
                                VOID* ProcArguments, UINTN* FailedCPUList) {
  EFI_STATUS Status = BeginExclusiveMpCall();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = RunOnAllAps(Procedure, SingleThread, WaitEvent, TimeoutInMicroSecs, ProcArguments,
                       FailedCPUList);
  EndExclusiveMpCall();
  return Status;
}

// A tick that was already signalled when the request ended finds nothing to do.
EFIAPI VOID AllApsTimerNotify(EFI_EVENT, VOID*) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || !AllApsInBackground) {
    return;
  }
  ContinueBackgroundRequest(Record);
}
