// The single-processor checks, in order: the entry's status and progress codes, the CPU
// architectural protocol, interrupts through the driver's IDT (a software interrupt, a self-IPI and
// the timer tick), a timer event, the TSC timer period, the GCD refresh, SetMemoryAttributes read
// back with RDMSR, and last an exception on the BSP whose report ends the run.
#include "qemu/platform/platform_checks.h"
#include "qemu/platform/memory_map.h"

#include "qemu/platform/uefi/tables.h"
#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/cpu_arch.h"
#include "qemu/platform/uefi/status_code.h"
#include "qemu/platform/bsp_guard.h"
#include "qemu/platform/check_log.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/mp_checks.h"
#include "qemu/platform/mtrr_readback.h"
#include "qemu/platform/platform_protocols.h"
#include "qemu/platform/platform_tables.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/status_code.h"
#include "qemu/platform/time_base.h"

extern "C" char PlatformFaultSite[];

namespace {

constexpr EFI_STATUS_CODE_VALUE ProgressCodes[] = {0x00011020, 0x00011021, 0x00011022,
                                                   0x00011023, 0x00011024, 0x0001102F};
constexpr UINTN ProgressCodeCount = sizeof(ProgressCodes) / sizeof(ProgressCodes[0]);
constexpr EFI_EXCEPTION_TYPE SoftwareVector = 0x41;
constexpr EFI_EXCEPTION_TYPE SelfIpiVector = 0x42;
constexpr UINT64 RaxIntoHandler = 0x5241582d494e0001ull;
constexpr UINT64 RbxFromHandler = 0x5242582d4f555402ull;
constexpr UINT64 LocalApicEoi = 0xB0;
constexpr UINT64 LocalApicIcrLow = 0x300;
constexpr UINT32 IcrShorthandSelf = 1 << 18;
constexpr UINT8 MemoryTypeUc = 0, MemoryTypeWc = 1;

UINT32 AddressBits;

volatile EFI_EXCEPTION_TYPE SoftwareInterruptType = -1;
volatile UINT64 SoftwareInterruptRax;
volatile UINT32 SelfIpiApicId = 0xFFFFFFFF;
volatile UINT32 SelfIpiCount;
volatile UINT64 TimerEventTicks;
volatile EFI_TPL TimerEventTpl;
volatile UINT32 TimerEventCount;

EFIAPI VOID SoftwareInterruptHandler(EFI_EXCEPTION_TYPE Type, EFI_SYSTEM_CONTEXT Context) {
  SoftwareInterruptType = Type;
  SoftwareInterruptRax = Context.SystemContextX64->Rax;
  Context.SystemContextX64->Rbx = RbxFromHandler;
}

EFIAPI VOID SelfIpiHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  SelfIpiApicId = hw::LocalApicId();
  SelfIpiCount = SelfIpiCount + 1;
  hw::MmioWrite32(hw::LocalApicBase + LocalApicEoi, 0);
}

EFIAPI VOID TimerEventNotify(EFI_EVENT, VOID*) {
  TimerEventTicks = TimerTickCount();
  TimerEventTpl = CurrentTpl();
  TimerEventCount = TimerEventCount + 1;
}

// Waits on the TSC until Done is true or Milliseconds pass.
bool WaitFor(volatile UINT32* Counter, UINT32 Target, UINT64 Milliseconds) {
  for (UINT64 Waited = 0; Waited < Milliseconds; Waited++) {
    if (*Counter >= Target) {
      return true;
    }
    StallMicrosecondsOnTsc(1000);
  }
  return *Counter >= Target;
}

void CheckEntry(const EntryOutcome& Outcome) {
  Check("entry_status", Outcome.Status == EFI_SUCCESS, EFI_SUCCESS, Outcome.Status);
  UINTN Seen = 0;
  bool InOrder = true;
  for (UINTN Index = 0; Index < StatusCodeCount(); Index++) {
    const StatusCodeRecord& Record = StatusCodeAt(Index);
    if ((Record.Type & 0xFF) != EFI_PROGRESS_CODE) {
      continue;
    }
    InOrder = InOrder && Seen < ProgressCodeCount && Record.Value == ProgressCodes[Seen];
    Seen++;
  }
  Check("progress_codes_in_order", InOrder && Seen == ProgressCodeCount, ProgressCodeCount, Seen);
}

void CheckSoftwareInterrupt() {
  EFI_STATUS Status =
      CpuArch->RegisterInterruptHandler(CpuArch, SoftwareVector, SoftwareInterruptHandler);
  Check("register_interrupt_handler", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  Status = CpuArch->RegisterInterruptHandler(CpuArch, SoftwareVector, SelfIpiHandler);
  Check("register_taken_vector", Status == EFI_ALREADY_STARTED, EFI_ALREADY_STARTED, Status);
  UINT64 Rbx = 0;
  asm volatile("int $0x41" : "=b"(Rbx) : "a"(RaxIntoHandler), "b"(UINT64(0)) : "memory");
  Check("software_interrupt_vector", SoftwareInterruptType == SoftwareVector, SoftwareVector,
        UINT64(SoftwareInterruptType));
  Check("software_interrupt_context_rax", SoftwareInterruptRax == RaxIntoHandler, RaxIntoHandler,
        SoftwareInterruptRax);
  Check("software_interrupt_rbx_restored_from_context", Rbx == RbxFromHandler, RbxFromHandler, Rbx);
}

void CheckSelfIpi() {
  EFI_STATUS Status = CpuArch->RegisterInterruptHandler(CpuArch, SelfIpiVector, SelfIpiHandler);
  Check("register_self_ipi_handler", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  hw::MmioWrite32(hw::LocalApicBase + LocalApicIcrLow, IcrShorthandSelf | UINT32(SelfIpiVector));
  WaitFor(&SelfIpiCount, 1, 100);
  Check("self_ipi_delivered_once", SelfIpiCount == 1, 1, SelfIpiCount);
  Check("self_ipi_on_bsp", SelfIpiApicId == BootstrapProcessorId(), BootstrapProcessorId(),
        SelfIpiApicId);
}

// Ten ticks of the 10 ms timer: they keep coming (within 2 s, however slowly a loaded host runs
// QEMU), and not much faster than the PIT divisor gives. Nine periods lie between the first and
// the tenth, but a QEMU thread starved by a loaded host delivers the ticks it missed in a burst
// when it runs again, so only half of them are required: a wrong divisor is off by far more.
void CheckTimerTicks() {
  EFI_STATUS Status = StartTimerDriver(CpuArch);
  Check("timer_handler_registered", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  BOOLEAN State = FALSE;
  CpuArch->GetInterruptState(CpuArch, &State);
  Check("interrupts_enabled_at_tpl_application", State == TRUE && hw::InterruptsEnabled(), 1,
        State);
  constexpr UINT64 Ticks = 10;
  UINT64 First = TimerTickCount() + 1;
  UINT64 Start = 0;
  UINT64 Waited = 0;
  for (; Waited < 2000000 && TimerTickCount() < First + Ticks - 1; Waited += 10) {
    if (Start == 0 && TimerTickCount() >= First) {
      Start = hw::ReadTsc();
    }
    StallMicrosecondsOnTsc(10);
  }
  UINT64 Elapsed = Start == 0 ? 0 : (hw::ReadTsc() - Start) / TscTicksPerMicrosecond();
  Check("timer_ten_ticks_within_2s", TimerTickCount() >= First + Ticks - 1, First + Ticks - 1,
        TimerTickCount());
  const UINT64 HalfTheNinePeriods = (Ticks - 1) * TimerPeriodIn100ns / 10 / 2;
  Check("timer_ticks_no_faster_than_10ms", Elapsed >= HalfTheNinePeriods, HalfTheNinePeriods,
        Elapsed);
}

void CheckTimerEvent() {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = PlatformCreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                          TimerEventNotify, nullptr, &Event);
  UINT64 SetAt = TimerTickCount();
  if (!EFI_ERROR(Status)) {
    Status = PlatformSetTimer(Event, TimerRelative, 500000); // 50 ms
  }
  Check("timer_event_created", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  WaitFor(&TimerEventCount, 1, 1000);
  Check("timer_event_signalled_once", TimerEventCount == 1, 1, TimerEventCount);
  Check("timer_event_after_its_delay", TimerEventTicks >= SetAt + 5, SetAt + 5, TimerEventTicks);
  Check("timer_event_notify_at_tpl_callback", TimerEventTpl == TPL_CALLBACK, TPL_CALLBACK,
        TimerEventTpl);
  PlatformCloseEvent(Event);
}

// The driver measures the TSC over a 3 ms stall. A host thread preempted during that window makes
// the TSC run on, so one measurement can come out short; the longest of a few is the undisturbed
// one.
void CheckTimerPeriod() {
  constexpr int Measurements = 5;
  UINT64 Value = 0;
  UINT64 Period = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (int Attempt = 0; Attempt < Measurements && !EFI_ERROR(Status); Attempt++) {
    UINT64 Measured = 0;
    Status = CpuArch->GetTimerValue(CpuArch, 0, &Value, &Measured);
    Period = Measured > Period ? Measured : Period;
  }
  Check("get_timer_value", Status == EFI_SUCCESS && Value != 0, EFI_SUCCESS, Status);
  UINT64 Expected = 1000000000ull / TscTicksPerMicrosecond();
  LogBegin("timer");
  LogDecimal("period_fs", Period);
  LogDecimal("platform_period_fs", Expected);
  LogEnd();
  Check("tsc_period_within_10_percent", Period * 10 >= Expected * 9 && Period * 10 <= Expected * 11,
        Expected, Period);
}

// After the entry the GCD map holds, for RAM, the cache attribute the BSP's MTRRs give it.
void CheckGcdRefresh() {
  MtrrState State;
  ReadMtrrs(&State);
  LogMtrrs("after_entry", State, BootstrapProcessorId());
  LogGcdMap("after_entry");
  const UINT64 Probe = 0x00200000;
  UINT8 Type = MemoryTypeOf(State, Probe, AddressBits);
  const UINT64 AttributeOfType[8] = {EFI_MEMORY_UC, EFI_MEMORY_WC, 0, 0, EFI_MEMORY_WT,
                                     EFI_MEMORY_WP, EFI_MEMORY_WB, 0};
  UINT64 Expected = Type < 8 ? AttributeOfType[Type] : 0;
  UINT64 Seen = GcdAttributesAt(Probe) & EFI_MEMORY_CACHETYPE_MASK;
  Check("gcd_refresh_matches_mtrrs_at_2mib", Seen == Expected && Expected != 0, Expected, Seen);
}

// Types at the range's first, middle and last byte, and at the bytes just outside it.
void CheckRangeType(const char* Name, const char* NeighboursName, UINT64 Base, UINT64 Length,
                    UINT8 Type, const MtrrState& Before) {
  MtrrState After;
  ReadMtrrs(&After);
  LogMtrrs(Name, After, BootstrapProcessorId());
  const UINT64 Inside[3] = {Base, Base + Length / 2, Base + Length - 1};
  bool InsideRight = true;
  for (UINT64 Address : Inside) {
    InsideRight = InsideRight && MemoryTypeOf(After, Address, AddressBits) == Type;
  }
  Check(Name, InsideRight, Type, MemoryTypeOf(After, Base, AddressBits));
  UINT8 BelowBefore = MemoryTypeOf(Before, Base - 1, AddressBits);
  UINT8 AboveBefore = MemoryTypeOf(Before, Base + Length, AddressBits);
  UINT8 Below = MemoryTypeOf(After, Base - 1, AddressBits);
  UINT8 Above = MemoryTypeOf(After, Base + Length, AddressBits);
  Check(NeighboursName, Below == BelowBefore && Above == AboveBefore,
        (UINT64(BelowBefore) << 8) | AboveBefore, (UINT64(Below) << 8) | Above);
}

// The call as the simulator can repeat it: the range, the attributes and the status.
void LogSetMemoryAttributes(const char* Through, UINT64 Base, UINT64 Length, UINT64 Attributes,
                            EFI_STATUS Status) {
  LogBegin("set_memory_attributes");
  LogString("through", Through);
  LogHex("base", Base);
  LogHex("length", Length);
  LogHex("attributes", Attributes);
  LogHex("status", Status);
  LogEnd();
}

void CheckSetMemoryAttributes() {
  MtrrState Before;
  ReadMtrrs(&Before);
  const UINT64 WcLength = 0x01000000, WcBase = ReserveTestRange(WcLength);
  Check("wc_test_range_in_ram", WcBase != 0, WcLength, WcBase);
  EFI_STATUS Status = CpuArch->SetMemoryAttributes(CpuArch, WcBase, WcLength, EFI_MEMORY_WC);
  LogSetMemoryAttributes("cpu_arch", WcBase, WcLength, EFI_MEMORY_WC, Status);
  Check("set_memory_attributes_wc", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  CheckRangeType("mtrrs_give_wc", "wc_neighbours_keep_their_type", WcBase, WcLength, MemoryTypeWc,
                 Before);

  // The same through the GCD services, as a DXE driver asks for it.
  ReadMtrrs(&Before);
  const UINT64 UcLength = 0x00200000, UcBase = ReserveTestRange(UcLength);
  Check("uc_test_range_in_ram", UcBase != 0, UcLength, UcBase);
  DXE_SERVICES* Dxe = BuildDxeServices();
  Status = Dxe->SetMemorySpaceAttributes(UcBase, UcLength, EFI_MEMORY_UC);
  LogSetMemoryAttributes("gcd", UcBase, UcLength, EFI_MEMORY_UC, Status);
  Check("set_memory_space_attributes_uc", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  CheckRangeType("mtrrs_give_uc", "uc_neighbours_keep_their_type", UcBase, UcLength, MemoryTypeUc,
                 Before);
  Check("gcd_records_uc", GcdAttributesAt(UcBase) == EFI_MEMORY_UC, EFI_MEMORY_UC,
        GcdAttributesAt(UcBase));
}

// On a machine with RAM above 4 GiB the allocator hands that out first (it takes pages from the
// top): the page must be mapped and hold what is written to it.
void CheckRamAbove4Gib() {
  EFI_PHYSICAL_ADDRESS Page = 0;
  EFI_STATUS Status = PlatformAllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Page);
  if (EFI_ERROR(Status) || Page < TestRangeLimit) {
    if (!EFI_ERROR(Status)) {
      PlatformFreePages(Page, 1);
    }
    return; // no RAM above 4 GiB on this machine
  }
  volatile UINT64* Word = reinterpret_cast<volatile UINT64*>(Page + EFI_PAGE_SIZE - 8);
  *Word = Page ^ 0x5A5A5A5A5A5A5A5Aull;
  Check("ram_above_4gib_usable", *Word == (Page ^ 0x5A5A5A5A5A5A5A5Aull), Page,
        *Word ^ 0x5A5A5A5A5A5A5A5Aull);
  PlatformFreePages(Page, 1);
}

void CheckMultiprocessorStartup() {
  EFI_STATUS Status = InstallMemoryTestProtocol();
  Check("memory_test_protocol_installed", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  VOID* MpServices = nullptr;
  Status = PlatformLocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &MpServices);
  if (EFI_ERROR(Status)) {
    LogBegin("skipped");
    LogString("name", "mp_services");
    LogString("reason", "EFI_MP_SERVICES_PROTOCOL is not installed");
    LogDecimal("processors", BootProcessorCount());
    LogEnd();
    return;
  }
  RunMpChecks(static_cast<EFI_MP_SERVICES_PROTOCOL*>(MpServices), AddressBits);
}

VOID ExpectedException(UINT64 Vector, const EFI_SYSTEM_CONTEXT_X64& Context, UINT32 ApicId) {
  Check("exception_vector", Vector == 6, 6, Vector);
  Check("exception_rip", Context.Rip == reinterpret_cast<UINT64>(PlatformFaultSite),
        reinterpret_cast<UINT64>(PlatformFaultSite), Context.Rip);
  Check("exception_on_bsp", ApicId == BootstrapProcessorId(), BootstrapProcessorId(), ApicId);
  FinishRun();
}

} // namespace

void RunPlatformChecks(const EntryOutcome& Outcome) {
  AddressBits = Outcome.PhysicalAddressBits;
  CheckEntry(Outcome);
  VOID* Interface = nullptr;
  EFI_STATUS Status = PlatformLocateProtocol(&EFI_CPU_ARCH_PROTOCOL_GUID, nullptr, &Interface);
  Check("cpu_arch_protocol_installed", Status == EFI_SUCCESS && Interface == CpuArch, 1,
        Status == EFI_SUCCESS);
  if (EFI_ERROR(Status) || CpuArch == nullptr) {
    FinishRun();
  }
  CheckSoftwareInterrupt();
  CheckTimerTicks();
  CheckSelfIpi();
  CheckTimerEvent();
  CheckTimerPeriod();
  CheckGcdRefresh();
  CheckSetMemoryAttributes();
  CheckRamAbove4Gib();
  CheckMultiprocessorStartup();

  // The default exception handler reports an invalid opcode and stops the BSP; the report's
  // observer writes the last checks and ends the run.
  SetExceptionObserver(ExpectedException);
  asm volatile(".globl PlatformFaultSite\nPlatformFaultSite: ud2" ::: "memory");
  FailRun("exception", "the invalid opcode returned");
}
