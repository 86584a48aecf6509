// SwitchBSP: the BSP role moves to an idle AP. The two processors exchange their execution
// contexts in lock-step, so that the code that called SwitchBSP carries on on the new BSP while
// the old BSP returns into the procedure runner, finishes there and halts.
#include "driver/arch/primitives.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_enable.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/dispatch_deadline.h"
#include "driver/mp/hidden_threads.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/s3/os_hand_off.h"
#include "driver/uefi/protocols/cpu_arch.h"

namespace {

constexpr UINT64 ApicBaseKeptWhenCleared = 0xFFFFFFFFFFFFFE00ull;

// Sets or clears the calling processor's BSP flag in the APIC base MSR; clearing also clears
// bits 0 to 7.
VOID SetBspFlag(BOOLEAN Set) {
  UINT64 Value = ReadMsr(ApicBaseMsr);
  Value = Set ? (Value | ApicBaseBsp) : (Value & ApicBaseKeptWhenCleared);
  WriteMsr(ApicBaseMsr, Value);
}

// The interrupt state through the driver's CPU architectural protocol when MP start-up found it,
// else through the processor's own flag.
struct InterruptControl {
  EFI_CPU_ARCH_PROTOCOL* Cpu;

  BOOLEAN Enabled() const {
    BOOLEAN State = FALSE;
    if (Cpu == nullptr) {
      return InterruptsEnabled();
    }
    Cpu->GetInterruptState(Cpu, &State);
    return State;
  }
  EFI_STATUS Disable() const {
    if (Cpu == nullptr) {
      InterruptsOff();
      return EFI_SUCCESS;
    }
    return Cpu->DisableInterrupt(Cpu);
  }
  EFI_STATUS Enable() const {
    if (Cpu == nullptr) {
      InterruptsOn();
      return EFI_SUCCESS;
    }
    return Cpu->EnableInterrupt(Cpu);
  }
};

// A StartupAllAPs or StartupThisAP carried on by its timer counts its APs against the BSP it
// started on; a switch under it could leave a procedure uncollected or run it twice.
BOOLEAN BackgroundRequestPending() {
  if (AllApsInBackground) {
    return TRUE;
  }
  for (UINTN Number = 0; Number < MaximumCpus; Number++) {
    if (ApRequests[Number].Kind != ApRequestNone) {
      return TRUE;
    }
  }
  return FALSE;
}

// Gives the role back to the calling processor when the AP could not be reached.
VOID ResumeBspRole() {
  SetBspFlag(TRUE);
  ProgramVirtualWireMode(TRUE);
}

// The target did not come to the exchange in time, and the offer is withdrawn. Its procedure is
// taken back, and it is given up as the start-up gives up a silent AP.
VOID GiveUpSilentTarget(UINT64 ProcessorNumber) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  SpinLockAcquire(&Block->ProcedureLock);
  WriteShared64(&Block->Procedure, 0);
  WriteShared64(&Block->ProcArgument, 0);
  SpinLockRelease(&Block->ProcedureLock);
  GiveUpAp(ProcessorNumber);
}

VOID WaitUntilFinished(UINT64 ProcessorNumber) {
  while (LockedCpuDataState(ProcessorNumber) != CpuStateFinished) {
    PauseCpu();
  }
}

// The procedure the target AP runs: its side of the exchange. It returns on the old BSP, into the
// procedure runner that the old BSP never entered.
EFIAPI VOID ExchangeRoleProcedure(VOID* MpData) {
  MpSystemDataRecord* Record = static_cast<MpSystemDataRecord*>(MpData);
  ExchangeRole(&Record->ApExchangeInfo, &Record->BspExchangeInfo, NoDeadline);
}

} // namespace

// Everything after ExchangeRole runs on the new BSP. A failure to enable interrupts again is
// returned only once the switch is complete, so that BspNumber always names the processor that
// runs this code. The wait for the target is bounded as the start-up's waits for an AP are: a
// target that never comes leaves the role with the caller, and EFI_TIMEOUT is returned.
static EFI_STATUS SwitchBspRole(UINTN ProcessorNumber, BOOLEAN EnableOldBSP) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= ReadShared64(&Record->NumberOfCpus) ||
      ProcessorNumber >= MaximumCpus || ProcessorNumber == ReadShared64(&Record->BspNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  if (LockedCpuDataState(ProcessorNumber) != CpuStateIdle || BackgroundRequestPending() ||
      HiddenFromCallers(ProcessorNumber)) {
    return EFI_NOT_READY;
  }
  InterruptControl Interrupts = {
      reinterpret_cast<EFI_CPU_ARCH_PROTOCOL*>(ReadShared64(&Record->CpuArchProtocol))};
  BOOLEAN WereEnabled = Interrupts.Enabled();
  if (WereEnabled) {
    EFI_STATUS Status = Interrupts.Disable();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  UINT64 OldBsp = ReadShared64(&Record->BspNumber);
  UINT64 Deadline = ComputeDeadline(ApStartupSilenceMicroseconds);

  ProgramVirtualWireMode(FALSE);
  SetBspFlag(FALSE);
  Record->BspExchangeInfo.Lock = 0;
  Record->BspExchangeInfo.State = ExchangeNothingStored;
  Record->ApExchangeInfo.Lock = 0;
  Record->ApExchangeInfo.State = ExchangeNothingStored;
  EFI_STATUS Status = ApDispatch(CpuDataOf(ProcessorNumber), ExchangeRoleProcedure, Record);
  if (EFI_ERROR(Status)) {
    ResumeBspRole();
    if (WereEnabled) {
      Interrupts.Enable();
    }
    return Status;
  }
  ExchangeRole(&Record->BspExchangeInfo, &Record->ApExchangeInfo, Deadline);
  if (ReadSharedBytes(&Record->BspExchangeInfo.State, 1) == ExchangeWithdrawn) {
    ResumeBspRole();
    GiveUpSilentTarget(ProcessorNumber);
    if (WereEnabled) {
      Interrupts.Enable();
    }
    return EFI_TIMEOUT;
  }

  SetBspFlag(TRUE);
  ProgramVirtualWireMode(TRUE);
  EFI_STATUS EnableStatus = WereEnabled ? Interrupts.Enable() : EFI_SUCCESS;
  WaitUntilFinished(OldBsp);
  SetApEnabled(OldBsp, EnableOldBSP, DisableCauseBySwitch);
  WriteShared64(&Record->BspNumber, ProcessorNumber);
  ReparkAp(OldBsp); // after the OS hand-off the old BSP joins the parked APs
  return EnableStatus;
}

// A call made on an AP, or while another call is in progress, is refused before anything changes.
// The call ends on the new BSP.
EFIAPI EFI_STATUS SwitchBSP(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber,
                            BOOLEAN EnableOldBSP) {
  EFI_STATUS Status = BeginExclusiveMpCall();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SwitchBspRole(ProcessorNumber, EnableOldBSP);
  EndExclusiveMpCall();
  return Status;
}
