// The second wake-up of start-up: every counted AP runs ApStartupProcedure. The BSP waits for
// them with a bound: an AP that never finishes must not hang the platform's boot. Each counted
// AP's block is marked "failed to start" before the wake-up; the AP replaces that when it
// describes itself, so what is still marked after the wait is what never finished.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/processor/processor_identification.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"

namespace {

VOID MarkAwaited(MpSystemDataRecord* Mp, const WakeUpBufferPage* Page) {
  for (UINT64 Number = 1; Number < Mp->NumberOfCpus; Number++) {
    Mp->CpuData[Number].ApicId = Page->NumberOwner[Number];
    WriteShared32(&Mp->DisableCause[Number], DisableCauseFailedToStart);
    SetCpuDataState(Number, CpuStateDisabled);
  }
}

// An AP still marked after the wait stays disabled, and the platform hears of it.
VOID ReportUnstartedAps(MpSystemDataRecord* Mp) {
  for (UINT64 Number = 1; Number < Mp->NumberOfCpus; Number++) {
    if (ReadShared32(&Mp->DisableCause[Number]) == DisableCauseFailedToStart) {
      ReportCpuStatusCode(CpuErrorMajor, CpuDisabledError, static_cast<UINT32>(Number),
                          &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    }
  }
}

// An AP that stopped inside its start-up procedure (an exception it could not recover from, for
// one) holds MpLock for good, and every AP queued behind it would be given up with it. The BSP
// takes the lock back: the holder is sent INIT, which stops whatever it does, and the lock is
// set free for the next AP. The holder stays marked and is reported with the APs that never
// finished. FALSE when the lock is free: the silence is not the lock's.
BOOLEAN TakeBackMpLock(MpSystemDataRecord* Mp) {
  if (ReadSharedBytes(&Mp->MpLock, 1) == 0) {
    return FALSE;
  }
  UINT32 Holder = ReadShared32(&MpLockHolder);
  if (Holder != 0) {
    SendApicIpi(ApicNoShorthand, Holder - 1, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
  }
  WriteShared32(&MpLockHolder, 0);
  SpinLockRelease(&Mp->MpLock);
  return TRUE;
}

} // namespace

VOID StartApsForInit(UINT64 Buffer) {
  MpSystemDataRecord* Mp = MpRecord();
  WakeUpBufferPage* Page = reinterpret_cast<WakeUpBufferPage*>(Buffer);
  WriteShared64(&Page->Data.ApProcedure, reinterpret_cast<UINT64>(&ApStartupProcedure));
  MarkAwaited(Mp, Page);
  WakeAllAps(Buffer);
  const UINT64 Expected = S3Structure->NumberOfCpus - 1;
  // Each round takes the lock back from one holder, so there are at most as many as APs.
  for (UINT64 Round = 0; Round < MaximumCpus; Round++) {
    if (WaitForProgress(ReadShared64, &ApInitCount, Expected, ApStartupSilenceMicroseconds) >=
            Expected ||
        !TakeBackMpLock(Mp)) {
      break;
    }
  }
  ReportUnstartedAps(Mp);
}
