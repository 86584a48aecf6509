// The OS hand-off of the APs. Until now they halt in the boot-time wake-up buffer, whose start-up
// data names boot-time procedures, stacks and page tables. When the platform installs the
// hand-off trigger, each AP is woken twice from a parking buffer that the OS will not reuse:
// first to run ParkAp (counted in ApParkCount), then with BistCollect set, so that it records its
// presence and halts in real mode inside the parking page, with interrupts off and nothing of the
// boot-time memory in use. The parking page's start-up data is then put back as the saved copy has
// it, but with BistCollect left set: whatever wakes in the parking page afterwards halts there in
// real mode too. MP services requests still pending are stopped first and ended after the wait
// for the busy APs. Last, the CPU data for S3 goes to SMRAM.
//
// Every wait is bounded: an AP still running a caller's procedure after
// HandOffIdleWaitMicroseconds is reported and parked all the same (the OS is taking over; the
// locks it may hold are released first), as is one the start-up gave up; one that does not answer
// a wake-up is given up after HandOffSilenceMicroseconds, so that one dead core does not stop the
// platform at its hand-off.
#include "driver/s3/os_hand_off.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/cpu_arch/exception_report.h"
#include "driver/features/features.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/legacy_bios.h"

namespace {

// A procedure still running when the OS is about to take over was abandoned by its caller; a
// second is long beyond any boot-time step.
constexpr UINT64 HandOffIdleWaitMicroseconds = 1000000;

// The part of the start-up data that the parking buffer takes back from the saved copy: the
// fields up to BistCollect and the 64 ApTable entries.
constexpr UINTN ParkingRestoreSize = offsetof(StartupData, Unused);
static_assert(ParkingRestoreSize == 576);

BOOLEAN IsBusy(UINT32 State) {
  return State == CpuStateReady || State == CpuStateBusy;
}

// Waits, bounded, for the APs to finish what they run. One still busy then is reported; it is
// parked all the same, as the OS is taking over. Returns whether any is.
BOOLEAN WaitForIdleAps() {
  UINT64 Waited = 0;
  while (AnyApActive() && Waited < HandOffIdleWaitMicroseconds) {
    StallMicroseconds(ApStartupPollMicroseconds);
    Waited += ApStartupPollMicroseconds;
  }
  MpSystemDataRecord* Mp = MpRecord();
  UINT64 Bsp = MpBspNumber();
  BOOLEAN AnyBusy = FALSE;
  for (UINT64 Number = 0; BelowCpuCount(Number, Mp->NumberOfCpus); Number++) {
    if (Number != Bsp && IsBusy(CpuDataState(Number))) {
      AnyBusy = TRUE;
      ReportCpuStatusCode(CpuErrorMajor, CpuDisabledError, static_cast<UINT32>(Number),
                          &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    }
  }
  return AnyBusy;
}

// The INIT of the parking abandons whatever a busy AP runs, so a lock it may hold would stay
// taken: the locks an AP takes between processors are released first. Every AP is halted or
// about to be reset; the BSP holds none of them here.
VOID TakeLocksFromBusyAps() {
  MpSystemDataRecord* Mp = MpRecord();
  SpinLockRelease(&Mp->MpLock);
  SpinLockRelease(&ExceptionReportLock);
  UINT64 Bsp = MpBspNumber();
  for (UINT64 Number = 0; BelowCpuCount(Number, Mp->NumberOfCpus); Number++) {
    if (Number != Bsp && IsBusy(CpuDataState(Number))) {
      SpinLockRelease(&Mp->CpuData[Number].StateLock);
      SpinLockRelease(&Mp->CpuData[Number].ProcedureLock);
    }
  }
}

// The saved copy becomes the parking buffer, patched there for its own address and ParkAp. The
// saved copy and the boot-time buffer are left as they are: the MP services go on waking APs
// through the boot-time buffer.
VOID MoveStartupVector(UINT64 Saved, UINT64 Parking) {
  BootStartupVector = S3Structure->StartupVector;
  S3Structure->StartupVector = Parking;
  WakeUpBufferPage* Page = reinterpret_cast<WakeUpBufferPage*>(Parking);
  BootServices->CopyMem(Page, reinterpret_cast<VOID*>(Saved), WakeUpBufferSize);
  Page->Data.BufferStart = static_cast<UINT32>(Parking);
  Page->Data.ApProcedure = reinterpret_cast<UINT64>(&ParkAp);
  PatchStartupJumps();
}

UINT64 CountPresenceRecords(const VOID* Buffer) {
  const WakeUpBufferPage* Page = static_cast<const WakeUpBufferPage*>(Buffer);
  UINT64 Count = 0;
  for (UINTN Id = 0; Id < ApTableEntryCount; Id++) {
    Count += ReadShared32(&Page->Data.ApTable[Id].Number) != 0 ? 1 : 0;
  }
  return Count;
}

// The second wake-up: BistCollect is set in the parking buffer itself, so each AP records its
// presence in ApTable there and halts in real mode. The table is cleared first, so that what it
// holds afterwards is exactly the APs that reached that halt; one that did not is reported.
VOID HaltApsInRealMode(UINT64 Parking, UINT64 Expected) {
  WakeUpBufferPage* Page = reinterpret_cast<WakeUpBufferPage*>(Parking);
  for (UINTN Id = 0; Id < ApTableEntryCount; Id++) {
    WriteShared32(&Page->Data.ApTable[Id].Number, 0);
    WriteShared32(&Page->Data.ApTable[Id].Bist, 0);
  }
  WriteShared32(&Page->Data.BistCollect, 1);
  WakeAllAps(Parking);
  WaitForProgress(CountPresenceRecords, Page, Expected, HandOffSilenceMicroseconds);
  MpSystemDataRecord* Mp = MpRecord();
  UINT64 Bsp = MpBspNumber();
  for (UINT64 Number = 0; BelowCpuCount(Number, Mp->NumberOfCpus); Number++) {
    UINT32 ApicId = ReadShared32(&Mp->CpuData[Number].ApicId);
    if (Number == Bsp || ApicId >= ApTableEntryCount) {
      continue;
    }
    if (ReadShared32(&Page->Data.ApTable[ApicId].Number) == 0) {
      ReportCpuStatusCode(CpuErrorMajor, CpuDisabledError, static_cast<UINT32>(Number),
                          &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    }
  }
}

// The parking buffer takes back the saved copy's start-up data and numbering, with the page's own
// address, RunAssignedProcedure as the procedure and BistCollect set, so that an AP woken there
// later, however late, only records its presence and halts in real mode. The legacy BIOS is asked
// first, as it may guard low memory; it copies only into its own region (0xC0000-0xFFFFF), so for
// a page below 640 KiB the plain copy does it.
VOID RestoreParkingStartupData(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios, UINT64 Saved, UINT64 Parking) {
  StartupData Data;
  BootServices->CopyMem(&Data, &reinterpret_cast<WakeUpBufferPage*>(Saved)->Data, sizeof(Data));
  Data.BufferStart = static_cast<UINT32>(Parking);
  Data.BistCollect = 1;
  Data.ApProcedure = reinterpret_cast<UINT64>(&RunAssignedProcedure);
  VOID* To = &reinterpret_cast<WakeUpBufferPage*>(Parking)->Data;
  if (LegacyBios != nullptr &&
      !EFI_ERROR(LegacyBios->CopyLegacyRegion(LegacyBios, ParkingRestoreSize, To, &Data))) {
    return;
  }
  BootServices->CopyMem(To, &Data, ParkingRestoreSize);
}

// Parks the APs; FALSE when no parking buffer could be had, before any AP was touched.
BOOLEAN ParkAps(EFI_LEGACY_BIOS_PROTOCOL* LegacyBios) {
  StopPendingRequests();
  BOOLEAN AnyBusy = WaitForIdleAps();
  EndPendingRequests();
  UINT64 Parking = 0;
  if (EFI_ERROR(ReserveParkingBuffer(LegacyBios != nullptr, &Parking))) {
    return FALSE;
  }
  // Without a saved copy the live wake-up buffer, which the copy is made from, serves.
  UINT64 Saved = WakeUpBufferBackup != 0 ? WakeUpBufferBackup : S3Structure->StartupVector;
  MoveStartupVector(Saved, Parking);
  if (AnyBusy) {
    TakeLocksFromBusyAps();
  }
  UINT64 Aps = S3Structure->NumberOfCpus > 0 ? S3Structure->NumberOfCpus - 1 : 0;
  WakeAllAps(Parking);
  UINT64 Parked = WaitForProgress(ReadShared64, &ApParkCount, Aps, HandOffSilenceMicroseconds);
  HaltApsInRealMode(Parking, Parked);
  RestoreParkingStartupData(LegacyBios, Saved, Parking);
  return TRUE;
}

} // namespace

// The parking and the SMRAM hand-off are independent: either runs when the other failed, and a
// part that failed is tried again at the next installation of the trigger; only when both have
// succeeded is the hand-off done.
EFIAPI VOID OsHandOffNotify(EFI_EVENT, VOID*) {
  VOID* Trigger = nullptr;
  if (EFI_ERROR(LocateProtocolInterface(&HandOffTriggerProtocolGuid, &Trigger))) {
    return;
  }
  if (HandOffDone || HandOffRunning || MpRecord() == nullptr || S3Structure == nullptr) {
    return;
  }
  HandOffRunning = TRUE;
  if (!ApsParked) {
    VOID* LegacyBios = nullptr;
    LocateProtocolInterface(&EFI_LEGACY_BIOS_PROTOCOL_GUID, &LegacyBios);
    ApsParked = ParkAps(static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(LegacyBios));
    if (!ApsParked) {
      ReportCpuStatusCode(CpuErrorMajor, CpuHandOffParkingFailed, 0, &EFI_STANDARD_CALLER_ID_GUID,
                          nullptr);
    }
  }
  if (!SmramHandedOff) {
    SmramHandedOff = HandOffCpuDataToSmram();
  }
  HandOffDone = ApsParked && SmramHandedOff;
  HandOffRunning = FALSE;
}

EFIAPI VOID ParkAp() {
  MpSystemDataRecord* Mp = MpRecord();
  SpinLockAcquire(&Mp->MpLock);
  EnableMachineCheckCr4(MpSettingByte(MachineCheckSettingOffset));
  WriteShared64(&ApParkCount, ReadShared64(&ApParkCount) + 1);
  SpinLockRelease(&Mp->MpLock);
}
