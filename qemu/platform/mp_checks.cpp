// AP procedures record what they see by APIC ID: how often they ran, their MTRRs and the number
// WhoAmI gave them. The BSP compares afterwards; APs only read their own registers and write
// their own record.
#include "qemu/platform/mp_checks.h"
#include "qemu/platform/memory_map.h"

#include "qemu/platform/uefi/tables.h"
#include "qemu/platform/uefi/cpu_arch.h"
#include "qemu/platform/boot_options.h"
#include "qemu/platform/bsp_guard.h"
#include "qemu/platform/check_log.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/handoff_checks.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/uefi/mp_services.h"
#include "qemu/platform/mtrr_readback.h"
#include "qemu/platform/platform_protocols.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/status_code.h"
#include "qemu/platform/time_base.h"

extern "C" char PlatformApFaultSite[];

namespace {

constexpr UINT32 MaximumApicId = 64;
constexpr UINTN StartupTimeoutMicroseconds = 5000000;
constexpr UINT64 SlowProcedureMicroseconds = 300000;
constexpr UINTN ShortTimeoutMicroseconds = 20000;
// The hand-off normally runs while every AP is idle, so that the driver parks them all with one
// broadcast. With this many processors it runs after the exception on an AP instead: the driver
// must then leave the AP stopped in its exception handler out and wake the others one by one.
constexpr UINTN HandOffAfterApFaultProcessors = 8;

struct ApRecord {
  volatile UINT32 Runs;
  UINT64 Cr0; // as the AP ran the recorder
  EFI_STATUS WhoAmIStatus;
  UINTN WhoAmINumber;
  MtrrState Mtrrs;
};

EFI_MP_SERVICES_PROTOCOL* Mp;
ApRecord Records[MaximumApicId];
volatile UINT32 OutOfRangeApicIds;
UINT32 ApicIdOfNumber[MaximumApicId];
UINTN ProcessorCount;
// How often each AP should have run the recorder by now, and the AP stopped for good in its
// exception handler, which takes no more work.
UINT32 ExpectedRuns[MaximumApicId];
UINTN StoppedNumber = NoProcessor;

volatile UINT32 SlowProcedureDone;
volatile UINT32 WaitEventSignals;
volatile UINT32 SlowDoneWhenSignalled;

EFIAPI VOID RecordOnAp(VOID*) {
  UINT32 Id = hw::LocalApicId();
  if (Id >= MaximumApicId) {
    __atomic_fetch_add(&OutOfRangeApicIds, 1, __ATOMIC_RELAXED);
    return;
  }
  ApRecord& Record = Records[Id];
  Record.Cr0 = hw::ReadCr0();
  ReadMtrrs(&Record.Mtrrs);
  Record.WhoAmIStatus = Mp->WhoAmI(Mp, &Record.WhoAmINumber);
  __atomic_fetch_add(&Record.Runs, 1, __ATOMIC_RELEASE);
}

volatile UINT64 ApExceptionVector = ~UINT64(0);
volatile UINT64 ApExceptionRip;
volatile UINT32 ApExceptionApicId = 0xFFFFFFFF;
volatile UINT32 ApExceptions;
// When the hand-off follows the exception, the faulting AP stays in the observer, counting, until
// the BSP lets it go or an INIT resets it: a count that stops means that the AP was reset.
volatile UINT32 HoldFaultingAp;
volatile UINT32 ReleaseFaultingAp;
volatile UINT64 FaultingApHeartbeat;
// A reset AP never counts again; one still counting moves its count many times in this long.
constexpr UINT64 BusyApStillMilliseconds = 200;

// The fault is the procedure's only instruction of note: the report must name this RIP.
EFIAPI VOID FaultingProcedure(VOID*) {
  asm volatile(".globl PlatformApFaultSite\nPlatformApFaultSite: ud2" ::: "memory");
}

// Runs on the faulting AP inside the driver's exception handler, which then stops that AP.
VOID ApExceptionObserver(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64& Context, UINT32 ApicId) {
  ApExceptionVector = Vector;
  ApExceptionRip = Context.Rip;
  ApExceptionApicId = ApicId;
  __atomic_fetch_add(&ApExceptions, 1, __ATOMIC_RELEASE);
  while (HoldFaultingAp != 0 && __atomic_load_n(&ReleaseFaultingAp, __ATOMIC_ACQUIRE) == 0) {
    __atomic_fetch_add(&FaultingApHeartbeat, 1, __ATOMIC_RELAXED);
    hw::Pause();
  }
}

EFIAPI VOID SlowProcedure(VOID*) {
  StallMicrosecondsOnTsc(SlowProcedureMicroseconds);
  __atomic_store_n(&SlowProcedureDone, 1, __ATOMIC_RELEASE);
}

EFIAPI VOID WaitEventNotify(EFI_EVENT, VOID*) {
  SlowDoneWhenSignalled = SlowProcedureDone;
  WaitEventSignals = WaitEventSignals + 1;
}

bool IsAp(UINT32 ApicId) {
  return ApicId != BootstrapProcessorId();
}

// The AP disabled by EnableDisableAP for the while of its check: it takes no work then.
UINTN DisabledNumber = NoProcessor;

bool TakesWork(UINTN Number) {
  return IsAp(ApicIdOfNumber[Number]) && Number != StoppedNumber && Number != DisabledNumber;
}

// Processor numbers to APIC IDs through GetProcessorContext; exactly one BSP, the one the
// platform booted on.
bool CheckGeneralInfoAndContexts() {
  UINTN Count = 0, Maximum = 0, Enabled = 0, RendezvousVector = 0, RendezvousLength = 0;
  EFI_STATUS Status =
      Mp->GetGeneralMPInfo(Mp, &Count, &Maximum, &Enabled, &RendezvousVector, &RendezvousLength);
  Check("mp_general_info_status", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  Check("mp_processor_count_is_qemus", Count == BootProcessorCount(), BootProcessorCount(), Count);
  Check("mp_all_processors_enabled", Enabled == Count, Count, Enabled);
  if (EFI_ERROR(Status) || Count == 0 || Count > MaximumApicId) {
    return false;
  }
  ProcessorCount = Count;
  UINTN Bsps = 0;
  bool ContextsRead = true;
  for (UINTN Number = 0; Number < Count; Number++) {
    EFI_MP_PROC_CONTEXT Context = {};
    UINTN Length = sizeof(Context);
    Status = Mp->GetProcessorContext(Mp, Number, &Length, &Context);
    ContextsRead = ContextsRead && !EFI_ERROR(Status) && Context.ApicID < MaximumApicId;
    ApicIdOfNumber[Number] = Context.ApicID;
    if (Context.Designation == 1) {
      Bsps++;
      Check("mp_bsp_context_is_the_boot_processor", Context.ApicID == BootstrapProcessorId(),
            BootstrapProcessorId(), Context.ApicID);
    }
    LogBegin("mp_processor");
    LogDecimal("number", Number);
    LogDecimal("apic_id", Context.ApicID);
    LogBool("enabled", Context.Enabled != 0);
    LogDecimal("designation", Context.Designation);
    LogHex("health", Context.Health.Flags);
    LogDecimal("package", Context.PackageNumber);
    LogEnd();
  }
  Check("mp_processor_contexts_read", ContextsRead, 1, ContextsRead);
  Check("mp_one_bsp", Bsps == 1, 1, Bsps);
  UINTN BspNumber = ~UINTN(0);
  Status = Mp->WhoAmI(Mp, &BspNumber);
  Check("mp_whoami_on_bsp",
        !EFI_ERROR(Status) && BspNumber < Count &&
            ApicIdOfNumber[BspNumber] == BootstrapProcessorId(),
        BootstrapProcessorId(), BspNumber < Count ? ApicIdOfNumber[BspNumber] : ~UINT64(0));
  return ContextsRead;
}

// Whether every MTRR register of the state is 0, as QEMU leaves them after an INIT.
bool AllMtrrsClear(const MtrrState& State) {
  MtrrState Clear = State;
  Clear.DefaultType = 0;
  for (UINT64& Fixed : Clear.Fixed) {
    Fixed = 0;
  }
  for (unsigned Pair = 0; Pair < Clear.PairCount; Pair++) {
    Clear.Base[Pair] = 0;
    Clear.Mask[Pair] = 0;
  }
  return SameMtrrs(State, Clear);
}

// Every AP that takes work ran the recorder as often as it was asked to, WhoAmI named it by its
// own number, and its MTRRs are the BSP's. QEMU's TCG resets an AP's MTRRs on INIT (a processor
// keeps them), and every procedure starts with an INIT, so the recorder can find them all clear
// there: that is QEMU's difference and is logged as such; MTRRs that are neither the BSP's nor
// clear fail.
void CheckApRecords(const char* Name) {
  MtrrState Bsp;
  ReadMtrrs(&Bsp);
  constexpr UINT64 Cr0CacheBits = 0x60000000; // CD and NW
  UINTN Ran = 0, Named = 0, Matching = 0, Cleared = 0, Aps = 0, Cached = 0;
  for (UINTN Number = 0; Number < ProcessorCount; Number++) {
    UINT32 Id = ApicIdOfNumber[Number];
    if (!TakesWork(Number)) {
      continue;
    }
    Aps++;
    const ApRecord& Record = Records[Id];
    Ran += Record.Runs == ExpectedRuns[Id] ? 1 : 0;
    Cached += (Record.Cr0 & Cr0CacheBits) == 0 ? 1 : 0;
    Named += !EFI_ERROR(Record.WhoAmIStatus) && Record.WhoAmINumber == Number ? 1 : 0;
    if (SameMtrrs(Record.Mtrrs, Bsp)) {
      Matching++;
    } else if (AllMtrrsClear(Record.Mtrrs)) {
      Cleared++;
    } else {
      LogMtrrs(Name, Record.Mtrrs, Id);
    }
  }
  LogBegin("mp_records");
  LogString("label", Name);
  LogDecimal("aps", Aps);
  LogDecimal("ran", Ran);
  LogDecimal("whoami_right", Named);
  LogDecimal("same_mtrrs", Matching);
  LogDecimal("mtrrs_cleared_by_init", Cleared);
  LogEnd();
  if (Cleared != 0) {
    LogBegin("qemu_difference");
    LogString("what", "an AP's MTRRs read all 0 after the INIT of its wake-up; a processor keeps "
                      "its MTRRs across INIT");
    LogDecimal("aps", Cleared);
    LogEnd();
  }
  Check(Name, Ran == Aps, Aps, Ran);
  Check("mp_whoami_on_every_ap", Named == Aps, Aps, Named);
  // INIT keeps CR0.CD and CR0.NW from power-on: the start-up code must clear them.
  Check("mp_aps_run_with_caches_on", Cached == Aps, Aps, Cached);
  Check("mp_ap_mtrrs_equal_bsp_or_cleared_by_qemu_init", Matching + Cleared == Aps, Aps,
        Matching + Cleared);
  // Once the BSP it ran only what it ran as an AP before a switch.
  Check("mp_bsp_ran_no_ap_procedure",
        Records[BootstrapProcessorId()].Runs == ExpectedRuns[BootstrapProcessorId()],
        ExpectedRuns[BootstrapProcessorId()], Records[BootstrapProcessorId()].Runs);
  Check("mp_no_unknown_apic_id", OutOfRangeApicIds == 0, 0, OutOfRangeApicIds);
}

void RunOnAllAps(const char* Name, BOOLEAN SingleThread) {
  for (UINTN Number = 0; Number < ProcessorCount; Number++) {
    ExpectedRuns[ApicIdOfNumber[Number]] += TakesWork(Number) ? 1 : 0;
  }
  EFI_STATUS Status = Mp->StartupAllAPs(Mp, RecordOnAp, SingleThread, nullptr,
                                        StartupTimeoutMicroseconds, nullptr, nullptr);
  Check(SingleThread ? "mp_startup_all_aps_single_thread" : "mp_startup_all_aps_together",
        Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  CheckApRecords(Name);
}

void CheckMtrrsFollowSetMemoryAttributes() {
  const UINT64 Length = 0x00400000, Base = ReserveTestRange(Length);
  Check("mp_mtrr_test_range_in_ram", Base != 0, Length, Base);
  EFI_STATUS Status = CpuArch->SetMemoryAttributes(CpuArch, Base, Length, EFI_MEMORY_WT);
  Check("mp_set_memory_attributes_wt", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  RunOnAllAps("mp_aps_ran_after_wt", TRUE);
}

// StartupThisAP runs the recorder on that AP, once.
void RunOnOneAp(const char* Name, UINTN Number) {
  UINT32 Id = ApicIdOfNumber[Number];
  ExpectedRuns[Id]++;
  EFI_STATUS Status =
      Mp->StartupThisAP(Mp, RecordOnAp, Number, nullptr, StartupTimeoutMicroseconds, nullptr);
  Check(Name, Status == EFI_SUCCESS && Records[Id].Runs == ExpectedRuns[Id], ExpectedRuns[Id],
        Records[Id].Runs);
}

void CheckStartupThisApTimeout() {
  UINTN Target = 0;
  while (Target < ProcessorCount && !IsAp(ApicIdOfNumber[Target])) {
    Target++;
  }
  EFI_EVENT WaitEvent = nullptr;
  PlatformCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WaitEventNotify, nullptr, &WaitEvent);
  UINT64 Start = hw::ReadTsc();
  EFI_STATUS Status =
      Mp->StartupThisAP(Mp, SlowProcedure, Target, WaitEvent, ShortTimeoutMicroseconds, nullptr);
  UINT64 ReturnedAfterUs = (hw::ReadTsc() - Start) / TscTicksPerMicrosecond();
  Check("mp_startup_this_ap_times_out", Status == EFI_TIMEOUT, EFI_TIMEOUT, Status);
  Check("mp_startup_this_ap_returns_before_the_procedure_ends",
        ReturnedAfterUs < SlowProcedureMicroseconds, SlowProcedureMicroseconds, ReturnedAfterUs);
  for (int Waited = 0; Waited < 3000 && WaitEventSignals == 0; Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  Check("mp_wait_event_signalled_once", WaitEventSignals == 1, 1, WaitEventSignals);
  Check("mp_wait_event_after_the_procedure", SlowDoneWhenSignalled == 1, 1, SlowDoneWhenSignalled);
  PlatformCloseEvent(WaitEvent);
}

UINTN FirstApTakingWork() {
  UINTN Number = 0;
  while (Number < ProcessorCount && !TakesWork(Number)) {
    Number++;
  }
  return Number;
}

EFI_MP_PROC_CONTEXT ContextOf(UINTN Number) {
  EFI_MP_PROC_CONTEXT Context = {};
  UINTN Length = sizeof(Context);
  Mp->GetProcessorContext(Mp, Number, &Length, &Context);
  return Context;
}

// EnableDisableAP as a caller uses it: an AP disabled with a health record reports itself disabled
// with those health flags, takes no work while disabled, and takes work again once enabled.
void CheckEnableDisableAp() {
  const UINTN Target = FirstApTakingWork();
  EFI_MP_HEALTH Failed = {0x00000005, 0x00C0FFEE}; // a tested processor that failed its test
  EFI_STATUS Status = Mp->EnableDisableAP(Mp, Target, FALSE, &Failed);
  Check("mp_enable_disable_ap_disables", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  EFI_MP_PROC_CONTEXT Context = ContextOf(Target);
  Check("mp_disabled_ap_reported_disabled", Context.Enabled == 0, 0, Context.Enabled);
  Check("mp_disabled_ap_reports_its_health_flags", Context.Health.Flags == Failed.Flags,
        Failed.Flags, Context.Health.Flags);
  DisabledNumber = Target;
  RunOnAllAps("mp_disabled_ap_takes_no_work", FALSE);
  EFI_MP_HEALTH Healthy = {0, 0};
  Status = Mp->EnableDisableAP(Mp, Target, TRUE, &Healthy);
  Check("mp_enable_disable_ap_enables", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  Context = ContextOf(Target);
  Check("mp_enabled_ap_reported_enabled", Context.Enabled != 0 && Context.Health.Flags == 0, 1,
        Context.Enabled);
  DisabledNumber = NoProcessor;
  RunOnAllAps("mp_enabled_ap_takes_work_again", FALSE);
}

// SendIPI of a fixed vector to an AP that runs with interrupts on: the handler registered through
// the CPU architectural protocol runs on that AP.
constexpr EFI_EXCEPTION_TYPE FixedIpiVector = 0x44;
constexpr UINT32 FixedDeliveryMode = 0;
constexpr UINTN LocalApicEoiRegister = 0xB0;
volatile UINT32 FixedIpiApicId = 0xFFFFFFFF;
volatile UINT32 FixedIpisTaken;
volatile UINT32 InterruptibleProcedureStarted;

EFIAPI VOID FixedIpiHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  FixedIpiApicId = hw::LocalApicId();
  __atomic_fetch_add(&FixedIpisTaken, 1, __ATOMIC_RELEASE);
  hw::MmioWrite32(hw::LocalApicBase + LocalApicEoiRegister, 0);
}

// Takes interrupts for up to two seconds, or until the fixed IPI has come in.
EFIAPI VOID InterruptibleProcedure(VOID*) {
  __atomic_store_n(&InterruptibleProcedureStarted, 1, __ATOMIC_RELEASE);
  asm volatile("sti" ::: "memory");
  for (UINT64 Waited = 0; Waited < 2000 && __atomic_load_n(&FixedIpisTaken, __ATOMIC_ACQUIRE) == 0;
       Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  asm volatile("cli" ::: "memory");
}

void CheckSendIpiToAp() {
  const UINTN Target = FirstApTakingWork();
  EFI_STATUS Status = CpuArch->RegisterInterruptHandler(CpuArch, FixedIpiVector, FixedIpiHandler);
  Check("mp_fixed_ipi_handler_registered", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  EFI_EVENT WaitEvent = nullptr;
  PlatformCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WaitEventNotify, nullptr, &WaitEvent);
  UINT32 SignalsBefore = WaitEventSignals;
  Mp->StartupThisAP(Mp, InterruptibleProcedure, Target, WaitEvent, ShortTimeoutMicroseconds,
                    nullptr);
  for (int Waited = 0; Waited < 1000 && InterruptibleProcedureStarted == 0; Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  Status = Mp->SendIPI(Mp, Target, FixedIpiVector, FixedDeliveryMode);
  Check("mp_send_ipi_fixed_to_ap", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  for (int Waited = 0; Waited < 3000 && WaitEventSignals == SignalsBefore; Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  Check("mp_fixed_ipi_taken_once", FixedIpisTaken == 1, 1, FixedIpisTaken);
  Check("mp_fixed_ipi_taken_by_that_ap", FixedIpiApicId == ApicIdOfNumber[Target],
        ApicIdOfNumber[Target], FixedIpiApicId);
  Check("mp_interruptible_procedure_ended", WaitEventSignals == SignalsBefore + 1,
        SignalsBefore + 1, WaitEventSignals);
  PlatformCloseEvent(WaitEvent);
  CpuArch->RegisterInterruptHandler(CpuArch, FixedIpiVector, nullptr);
}

// An invalid opcode on one AP is reported from that AP and stops it; another AP still takes work.
// The faulting AP never finishes, so this runs last among the MP checks.
void CheckExceptionOnAp() {
  UINTN Faulting = ProcessorCount - 1, Other = 0;
  while (Other < ProcessorCount && (!TakesWork(Other) || Other == Faulting)) {
    Other++;
  }
  ExceptionObserver Previous = CurrentExceptionObserver();
  SetExceptionObserver(ApExceptionObserver);
  EFI_EVENT WaitEvent = nullptr;
  PlatformCreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WaitEventNotify, nullptr, &WaitEvent);
  UINT32 SignalsBefore = WaitEventSignals;
  EFI_STATUS Status = Mp->StartupThisAP(Mp, FaultingProcedure, Faulting, WaitEvent,
                                        ShortTimeoutMicroseconds, nullptr);
  for (int Waited = 0; Waited < 1000 && ApExceptions == 0; Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  SetExceptionObserver(Previous);
  StoppedNumber = Faulting;
  // The driver gives up an AP that leaves its exception handler's report: the wait ends with
  // EFI_ABORTED. One the observer holds inside the report is still running: the wait times out.
  const EFI_STATUS Expected = HoldFaultingAp != 0 ? EFI_TIMEOUT : EFI_ABORTED;
  Check("mp_faulting_ap_ends_the_wait", Status == Expected, Expected, Status);
  Check("mp_ap_exception_reported_once", ApExceptions == 1, 1, ApExceptions);
  Check("mp_ap_exception_vector", ApExceptionVector == 6, 6, ApExceptionVector);
  Check("mp_ap_exception_from_that_ap", ApExceptionApicId == ApicIdOfNumber[Faulting],
        ApicIdOfNumber[Faulting], ApExceptionApicId);
  Check("mp_ap_exception_rip", ApExceptionRip == reinterpret_cast<UINT64>(PlatformApFaultSite),
        reinterpret_cast<UINT64>(PlatformApFaultSite), ApExceptionRip);
  Check("mp_faulting_ap_never_signals", WaitEventSignals == SignalsBefore, SignalsBefore,
        WaitEventSignals);
  if (Other == ProcessorCount) {
    return; // two processors: no other AP to try
  }
  RunOnOneAp("mp_other_ap_goes_on", Other);
}

// The AP still busy in its exception handler when the hand-off came is parked all the same: the
// driver's INIT ended it there, so its count no longer moves. (The driver released the
// exception-report lock that AP held, so the BSP's report at the end does not wait for it.)
void CheckBusyApParked() {
  UINT64 Before = FaultingApHeartbeat;
  StallMicrosecondsOnTsc(BusyApStillMilliseconds * 1000);
  UINT64 After = FaultingApHeartbeat;
  if (!Check("handoff_busy_ap_parked", After == Before, Before, After)) {
    __atomic_store_n(&ReleaseFaultingAp, 1, __ATOMIC_RELEASE);
  }
}

// SwitchBSP to an AP with the old BSP left disabled, in a boot of its own (boot option switch_bsp).
// QEMU makes processor 0 the BSP again at each INIT it receives, and a BSP that takes an INIT
// starts again at the reset vector, so the old BSP must take no INIT after the switch: it stays
// disabled, and that boot has no hand-off, whose parking INITs every processor the driver knows
// (docs/qemu.md). A background request still running makes the driver refuse the switch, so it
// comes before the exception on an AP, and needs a third processor to take that exception. The
// platform then runs on the new BSP: the timer ticks arrive there, and StartupAllAPs runs on the
// other APs.
constexpr UINT64 TicksAfterSwitch = 5;

void CheckSwitchBsp() {
  const UINTN Target = FirstApTakingWork();
  UINTN OldNumber = ~UINTN(0);
  Mp->WhoAmI(Mp, &OldNumber);
  LogBegin("skipped");
  LogString("name", "handoff");
  LogString("reason", "after a BSP switch QEMU must not INIT processor 0, which the parking does");
  LogEnd();
  if (ProcessorCount < 3 || Target >= ProcessorCount || OldNumber >= ProcessorCount) {
    LogBegin("skipped");
    LogString("name", "mp_switch_bsp");
    LogString("reason", "the switch needs two APs: the new BSP and one to take the AP exception");
    LogEnd();
    return;
  }
  ExpectBootstrapProcessorSwitch(ApicIdOfNumber[Target]);
  EFI_STATUS Status = Mp->SwitchBSP(Mp, Target, FALSE);
  Check("mp_switch_bsp", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  RecordBootstrapProcessor();
  if (EFI_ERROR(Status)) {
    return;
  }
  Check("mp_switch_bsp_returns_on_the_new_bsp", hw::LocalApicId() == ApicIdOfNumber[Target],
        ApicIdOfNumber[Target], hw::LocalApicId());
  UINTN Number = ~UINTN(0);
  Status = Mp->WhoAmI(Mp, &Number);
  Check("mp_whoami_after_the_switch", !EFI_ERROR(Status) && Number == Target, Target, Number);
  EFI_MP_PROC_CONTEXT Old = ContextOf(OldNumber), New = ContextOf(Target);
  Check("mp_new_bsp_designated", New.Designation == 1 && Old.Designation == 0, 1, New.Designation);
  Check("mp_old_bsp_disabled", Old.Enabled == 0, 0, Old.Enabled);
  const UINT64 TicksBefore = TimerTickCount();
  for (int Waited = 0; Waited < 2000 && TimerTickCount() < TicksBefore + TicksAfterSwitch;
       Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  Check("mp_timer_ticks_after_the_switch", TimerTickCount() >= TicksBefore + TicksAfterSwitch,
        TicksBefore + TicksAfterSwitch, TimerTickCount());
  Check("mp_timer_ticks_on_the_new_bsp", LastTimerTickApicId() == ApicIdOfNumber[Target],
        ApicIdOfNumber[Target], LastTimerTickApicId());
  DisabledNumber = OldNumber;
  RunOnAllAps("mp_aps_run_after_the_switch", FALSE);
}

// The hand-off, then the MP services once more: the parked APs are woken through the boot-time
// buffer and run the recorder, all of them and one alone, and are parked again.
void CheckHandOffAndApsAfterIt() {
  bool Ran = RunHandOffChecks({ApicIdOfNumber, ProcessorCount, StoppedNumber});
  if (HoldFaultingAp != 0) {
    CheckBusyApParked();
  }
  if (!Ran || ProcessorCount < 2) {
    return;
  }
  RunOnAllAps("handoff_aps_answer_startup_all_aps", TRUE);
  UINTN Target = 0;
  while (Target < ProcessorCount && !TakesWork(Target)) {
    Target++;
  }
  if (Target < ProcessorCount) {
    RunOnOneAp("handoff_ap_answers_startup_this_ap", Target);
  }
}

} // namespace

void RunMpChecks(EFI_MP_SERVICES_PROTOCOL* Services, UINT32) {
  Mp = Services;
  if (!CheckGeneralInfoAndContexts()) {
    return;
  }
  if (ProcessorCount < 2) {
    LogBegin("skipped");
    LogString("name", "mp_ap_checks");
    LogString("reason", "the machine has no AP");
    LogEnd();
    CheckHandOffAndApsAfterIt();
    return;
  }
  RunOnAllAps("mp_aps_ran_once_single_thread", TRUE);
  RunOnAllAps("mp_aps_ran_again_together", FALSE);
  CheckMtrrsFollowSetMemoryAttributes();
  CheckStartupThisApTimeout();
  CheckEnableDisableAp();
  CheckSendIpiToAp();
  bool HandOffAfterFault = ProcessorCount == HandOffAfterApFaultProcessors;
  if (BootOption("switch_bsp")) {
    CheckSwitchBsp();
  } else if (HandOffAfterFault) {
    HoldFaultingAp = 1;
  } else {
    CheckHandOffAndApsAfterIt();
  }
  CheckExceptionOnAp();
  if (HandOffAfterFault) {
    CheckHandOffAndApsAfterIt();
  }
}
