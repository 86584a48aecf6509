// AP procedures record what they see by APIC ID: how often they ran, their MTRRs and the number
// WhoAmI gave them. The BSP compares afterwards; APs only read their own registers and write
// their own record.
#include "qemu/platform/mp_checks.h"

#include "driver/uefi/dxe_services.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "qemu/platform/bsp_guard.h"
#include "qemu/platform/check_log.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/handoff_checks.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/mp_services_interface.h"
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

FrameworkMpServices* Mp;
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
// the BSP lets it go: a count that stops means that the AP was reset.
volatile UINT32 HoldFaultingAp;
volatile UINT32 ReleaseFaultingAp;
volatile UINT64 FaultingApHeartbeat;
// A starved QEMU thread may not run for a while; a reset AP never counts again.
constexpr UINT64 HeartbeatWaitMilliseconds = 2000;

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

bool TakesWork(UINTN Number) {
  return IsAp(ApicIdOfNumber[Number]) && Number != StoppedNumber;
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
    FrameworkMpProcessorContext Context = {};
    UINTN Length = sizeof(Context);
    Status = Mp->GetProcessorContext(Mp, Number, &Length, &Context);
    ContextsRead = ContextsRead && !EFI_ERROR(Status) && Context.ApicId < MaximumApicId;
    ApicIdOfNumber[Number] = Context.ApicId;
    if (Context.Designation == 1) {
      Bsps++;
      Check("mp_bsp_context_is_the_boot_processor", Context.ApicId == BootstrapProcessorId(),
            BootstrapProcessorId(), Context.ApicId);
    }
    LogBegin("mp_processor");
    LogDecimal("number", Number);
    LogDecimal("apic_id", Context.ApicId);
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
  Check("mp_bsp_ran_no_ap_procedure", Records[BootstrapProcessorId()].Runs == 0, 0,
        Records[BootstrapProcessorId()].Runs);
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
  const UINT64 Base = 0x0C000000, Length = 0x00400000;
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

// An invalid opcode on one AP is reported from that AP and stops it; another AP still takes work.
// The faulting AP never finishes, so this runs last among the MP checks.
void CheckExceptionOnAp() {
  UINTN Faulting = ProcessorCount - 1, Other = 0;
  while (Other < ProcessorCount && (!IsAp(ApicIdOfNumber[Other]) || Other == Faulting)) {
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

// The hand-off, then the MP services once more: the parked APs are woken through the parking page
// and run the recorder, all of them and one alone.
// The AP left out of the parking still runs where its exception left it: the driver sent it no
// INIT. It holds the driver's exception-report lock there, so a reset one would hang the BSP's
// exception report at the end: the run ends here instead.
void CheckLeftOutApNotReset() {
  UINT64 Before = FaultingApHeartbeat;
  for (UINT64 Waited = 0; Waited < HeartbeatWaitMilliseconds && FaultingApHeartbeat == Before;
       Waited++) {
    StallMicrosecondsOnTsc(1000);
  }
  UINT64 After = FaultingApHeartbeat;
  if (!Check("handoff_left_out_ap_not_reset", After != Before, Before + 1, After)) {
    FinishRun();
  }
  __atomic_store_n(&ReleaseFaultingAp, 1, __ATOMIC_RELEASE);
}

void CheckHandOffAndApsAfterIt() {
  bool Ran = RunHandOffChecks({ApicIdOfNumber, ProcessorCount, StoppedNumber});
  if (HoldFaultingAp != 0) {
    CheckLeftOutApNotReset();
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

void RunMpChecks(FrameworkMpServices* Services, UINT32) {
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
  bool HandOffAfterFault = ProcessorCount == HandOffAfterApFaultProcessors;
  if (HandOffAfterFault) {
    HoldFaultingAp = 1;
  } else {
    CheckHandOffAndApsAfterIt();
  }
  CheckExceptionOnAp();
  if (HandOffAfterFault) {
    CheckHandOffAndApsAfterIt();
  }
}
