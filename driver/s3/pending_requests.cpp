// MP services requests still pending when the OS hand-off begins. The hand-off parks every AP, so
// a request carried on in the background must not go on afterwards and wake APs into boot-time
// memory again: its timer is stopped, the APs it had not handed its procedure to yet are taken
// out of it, and once the wait for the busy APs is over every request is ended and its caller's
// event signalled.
#include "driver/core/service_layer.h"
#include "driver/mp/ap_requests.h"
#include "driver/s3/os_hand_off.h"

namespace {

VOID CancelTimer(UINT64 Event) {
  if (Event != 0) {
    BootServices->SetTimer(reinterpret_cast<EFI_EVENT>(Event), TimerCancel, 0);
  }
}

BOOLEAN IsApNumber(const MpSystemDataRecord* Record, UINT64 Number) {
  return Number != Record->BspNumber;
}

} // namespace

VOID StopPendingRequests() {
  MpSystemDataRecord* Record = MpRecord();
  CancelTimer(Record->CheckAllApsEvent);
  CancelTimer(Record->CheckThisApEvent);
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    ApRequest& Request = ApRequests[Number];
    if (!IsApNumber(Record, Number) || Request.Kind != ApRequestAllAps || Request.HandedOver) {
      continue;
    }
    UINT32 State = LockedCpuDataState(Number);
    if (State == CpuStateBlocked || State == CpuStateReady) {
      SetCpuDataState(Number, CpuStateIdle);
    }
    EndApRequest(Number);
  }
}

VOID EndPendingRequests() {
  MpSystemDataRecord* Record = MpRecord();
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    ApRequest& Request = ApRequests[Number];
    if (!IsApNumber(Record, Number) || Request.Kind == ApRequestNone) {
      continue;
    }
    if (LockedCpuDataState(Number) == CpuStateFinished) {
      SetCpuDataState(Number, CpuStateIdle);
    }
    EFI_EVENT Event = Request.Kind == ApRequestThisApInBackground ? Request.WaitEvent : nullptr;
    EndApRequest(Number);
    if (Event != nullptr) {
      BootServices->SignalEvent(Event);
    }
  }
  if (AllApsInBackground) {
    AllApsInBackground = FALSE;
    if (Record->PendingWaitEvent != 0) {
      BootServices->SignalEvent(reinterpret_cast<EFI_EVENT>(Record->PendingWaitEvent));
    }
  }
}
