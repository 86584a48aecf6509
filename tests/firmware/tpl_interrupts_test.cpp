// The TPL and the BSP's interrupt flag as a DXE core ties them, and timer events that only a timer
// interrupt the BSP can take signals.
#include <string>
#include <vector>

#include "driver/arch/primitives.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/machine/local_apic.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Checks how raising and restoring the TPL switches the simulated processor's interrupt flag, and
// how the flag decides when timers fire. A test starts a timer, moves virtual time on with Stall
// and reads the times and TPLs RecordRun noted. Timers count in 100 ns units, Stall in
// microseconds and the clock in nanoseconds. The recording CPU functions get no context, so they
// log into this global, which has to be cleared before each use.
std::vector<std::string> cpu_calls;

// Logs first, because a pending interrupt can come in as soon as the flag is set. It must really
// set the flag: the firmware relies on the protocol for that once it is installed.
EFIAPI EFI_STATUS RecordingEnable(EFI_CPU_ARCH_PROTOCOL*) {
  cpu_calls.push_back("enable");
  InterruptsOn();
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS RecordingDisable(EFI_CPU_ARCH_PROTOCOL*) {
  cpu_calls.push_back("disable");
  InterruptsOff();
  return EFI_SUCCESS;
}

// Each notify records the virtual time and the TPL it ran at.
struct Runs {
  Firmware* firmware = nullptr;
  std::vector<uint64_t> at_ns;
  std::vector<EFI_TPL> tpls;
};

EFIAPI VOID RecordRun(EFI_EVENT, VOID* context) {
  auto* runs = static_cast<Runs*>(context);
  runs->at_ns.push_back(runs->firmware->machine().clock().now_ns());
  runs->tpls.push_back(runs->firmware->current_tpl);
}

class TplInterrupts : public FirmwareTest {
protected:
  void SetUp() override {
    Boot();
    cpu_calls.clear();
    // The notify function reads the clock through this pointer, so it is set before any timer
    // starts. The CPU protocol is only filled in here; a test that wants it installs it.
    runs_.firmware = &firmware();
    protocol_.EnableInterrupt = RecordingEnable;
    protocol_.DisableInterrupt = RecordingDisable;
  }
  Processor& bsp() { return machine().processor(0); }
  // Uses EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  EFI_EVENT Timer(EFI_TIMER_DELAY kind, uint64_t trigger_100ns, EFI_TPL tpl = TPL_CALLBACK) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, RecordRun, &runs_, &event),
              EFI_SUCCESS);
    EXPECT_EQ(bs()->SetTimer(event, kind, trigger_100ns), EFI_SUCCESS);
    return event;
  }

  EFI_CPU_ARCH_PROTOCOL protocol_{};
  Runs runs_;
};

TEST_F(TplInterrupts, TheDxeCoreRunsTheDriverWithInterruptsOn) {
  EXPECT_TRUE(bsp().interrupt_flag);
  EXPECT_EQ(firmware().current_tpl, TPL_APPLICATION);
}

TEST_F(TplInterrupts, HighLevelTurnsInterruptsOffAndRestoringBelowTurnsThemOn) {
  struct Case {
    const char* what;
    bool protocol;
    std::vector<std::string> calls; // made on the protocol
  };
  const Case cases[] = {
      {"before the CPU protocol: STI and CLI", false, {}},
      // Every restore below TPL_HIGH_LEVEL turns interrupts on, the last one too.
      {"through the installed CPU protocol", true, {"disable", "enable", "enable"}},
  };
  for (const Case& c : cases) {
    // A new boot for each case, so the first one runs without the CPU protocol installed.
    Boot();
    cpu_calls.clear();
    if (c.protocol) {
      ASSERT_EQ(firmware().InstallProtocol(EFI_CPU_ARCH_PROTOCOL_GUID, &protocol_), EFI_SUCCESS);
    }
    EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
    EXPECT_TRUE(bsp().interrupt_flag) << c.what << ": below TPL_HIGH_LEVEL";
    EFI_TPL notify = bs()->RaiseTPL(TPL_HIGH_LEVEL);
    EXPECT_EQ(notify, TPL_NOTIFY);
    EXPECT_FALSE(bsp().interrupt_flag) << c.what;
    bs()->RestoreTPL(notify);
    EXPECT_TRUE(bsp().interrupt_flag) << c.what;
    // Calls enable again although interrupts are already on, which is why the log shows two
    // enables after one disable.
    bs()->RestoreTPL(old);
    EXPECT_EQ(firmware().current_tpl, TPL_APPLICATION) << c.what;
    EXPECT_EQ(cpu_calls, c.calls) << c.what;
  }
}

TEST_F(TplInterrupts, NoTimerFiresWhileTheFlagIsClearAndTheTickComesInAtSti) {
  Timer(TimerRelative, 1000); // 100 microseconds
  InterruptsOff();
  // The timer falls due at 100 microseconds, but the notify runs only when the flag is set, at
  // 300.
  bs()->Stall(300);
  EXPECT_TRUE(runs_.at_ns.empty());
  EXPECT_EQ(firmware().timer_ticks(), 0u);
  InterruptsOn(); // the tick held pending comes in now, not lost
  ASSERT_EQ(runs_.at_ns.size(), 1u);
  EXPECT_EQ(runs_.at_ns[0], 300'000u);
  EXPECT_EQ(firmware().timer_ticks(), 1u);
  EXPECT_TRUE(bsp().interrupt_flag);
}

TEST_F(TplInterrupts, APeriodicTimerHeldOffOverManyPeriodsSignalsOnceAndKeepsItsPhase) {
  Timer(TimerPeriodic, 500); // 50 microseconds
  InterruptsOff();
  // 180 microseconds pass in all, so the periods ending at 50, 100 and 150 are missed and give one
  // signal at 180. The next comes at 200, not at 180 + 50 = 230.
  for (int i = 0; i < 3; ++i) {
    bs()->Stall(60);
  }
  InterruptsOn();
  EXPECT_EQ(runs_.at_ns, (std::vector<uint64_t>{180'000}));
  bs()->Stall(20); // the next period ends at 200 microseconds
  EXPECT_EQ(runs_.at_ns, (std::vector<uint64_t>{180'000, 200'000}));
}

// Inside one stall, or one advance of the clock, each timer fires at its own time, a periodic one
// at every period, as the platform's tick delivers them; the notify sees the clock at that time.
TEST_F(TplInterrupts, TimersFireAtTheirTimesInsideOneStallOrAdvance) {
  for (bool stall : {true, false}) {
    Boot();
    runs_ = Runs{&firmware()};
    const uint64_t start = machine().clock().now_ns();
    EFI_EVENT periodic = Timer(TimerPeriodic, 500); // every 50 microseconds
    Timer(TimerRelative, 1200);                     // once, after 120 microseconds
    if (stall) {
      bs()->Stall(275);
    } else {
      firmware().AdvanceClock(275'000);
    }
    std::vector<uint64_t> at_us;
    for (uint64_t ns : runs_.at_ns) {
      at_us.push_back((ns - start) / 1000);
    }
    EXPECT_EQ(at_us, (std::vector<uint64_t>{50, 100, 120, 150, 200, 250})) << stall;
    EXPECT_EQ(firmware().timer_ticks(), 6u) << stall;
    EXPECT_EQ(machine().clock().now_ns() - start, 275'000u) << stall;
    ASSERT_EQ(bs()->SetTimer(periodic, TimerCancel, 0), EFI_SUCCESS);
  }
}

EFIAPI VOID StallInNotify(EFI_EVENT, VOID* context) {
  RecordRun(nullptr, context);
  static_cast<Runs*>(context)->firmware->system_table()->BootServices->Stall(50);
}

// A notify that stalls inside a stall takes its time out of it, as an interrupt handler does out
// of a busy wait on the time-stamp counter: the outer stall still ends at its own end.
TEST_F(TplInterrupts, ANotifyThatStallsInsideAStallDoesNotLengthenIt) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(
      bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StallInNotify, &runs_, &event),
      EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 1000), EFI_SUCCESS);
  const uint64_t start = machine().clock().now_ns();
  bs()->Stall(300);
  EXPECT_EQ(runs_.at_ns, (std::vector<uint64_t>{start + 100'000}));
  EXPECT_EQ(machine().clock().now_ns() - start, 300'000u);
}

TEST_F(TplInterrupts, ATickTakenAtARaisedTplLeavesTheNotifyForTheRestore) {
  Timer(TimerRelative, 1000, TPL_CALLBACK);
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  bs()->Stall(200);
  // The tick signals the event, but its notify is at TPL_CALLBACK, below the current level, and
  // stays queued.
  EXPECT_EQ(firmware().timer_ticks(), 1u); // interrupts are on at TPL_NOTIFY
  EXPECT_TRUE(runs_.at_ns.empty());
  bs()->RestoreTPL(old);
  ASSERT_EQ(runs_.tpls.size(), 1u);
  EXPECT_EQ(runs_.tpls[0], TPL_CALLBACK);
}

TEST_F(TplInterrupts, AtHighLevelTheTickWaitsForTheRestore) {
  Timer(TimerRelative, 1000, TPL_NOTIFY);
  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  bs()->Stall(200);
  // Unlike at TPL_NOTIFY, the interrupt itself is held pending here, so no tick has been counted.
  EXPECT_EQ(firmware().timer_ticks(), 0u);
  EXPECT_EQ(bsp().pending_interrupts.Names(), (std::vector<std::string>{kTimerInterruptName}));
  bs()->RestoreTPL(old);
  EXPECT_EQ(firmware().timer_ticks(), 1u);
  EXPECT_EQ(runs_.tpls, (std::vector<EFI_TPL>{TPL_NOTIFY}));
}

TEST_F(TplInterrupts, WaitForEventStillReachesATimerWhenCalledWithInterruptsOff) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 2000), EFI_SUCCESS);
  InterruptsOff();
  // No valid index for a single event, so the 0 checked below must have been written by the call.
  UINTN index = 9;
  // Its event checks restore the TPL to TPL_APPLICATION, which turns interrupts on.
  ASSERT_EQ(bs()->WaitForEvent(1, &event, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // 2000 units of 100 ns: the wait ends exactly when the timer falls due.
  EXPECT_EQ(machine().clock().now_ns(), 200'000u);
}

} // namespace
} // namespace sim::testing

namespace sim::testing {
namespace {

// How the legacy interrupt controller's output is routed: the BSP's LINT0 entry, its spurious-
// vector register, its APIC base, and I/O APIC pin 0's entry (0: as after reset, masked).
struct Routing {
  const char* what;
  uint32_t lint0;
  uint32_t spurious = 0x10F;
  bool globally_enabled = true;
  uint32_t pin0_low = 0, pin0_high = 0;
  bool bsp_takes; // the BSP takes the tick and the timer fires in the stall
  bool ap_holds;  // processor 1 holds the tick
};

class TimerRouting : public FirmwareTest, public ::testing::WithParamInterface<Routing> {
protected:
  TimerRouting() : FirmwareTest(2) {}
};

// The firmware's timer interrupt comes in through the receiving processor's local APIC as it is
// programmed: LINT0 as ExtINT, or I/O APIC pin 0 as ExtINT to its APIC ID, or LINT0 as the plain
// INTR pin of a globally disabled APIC. A masked or otherwise programmed entry, or a software-
// disabled APIC, lets nothing in, and a timer then waits as long as nobody takes it.
TEST_P(TimerRouting, TheTimerComesInOnlyWhereTheApicLetsItIn) {
  const Routing& c = GetParam();
  Boot();
  LocalApicDevice& apic = *LocalApicDevice::Active();
  EXPECT_EQ(apic.Register(0, 0x350), 0x700u) << "the boot phases leave LINT0 as ExtINT";
  apic.SetRegister(1, 0xF0, 0x10F); // the AP's APIC software-enabled, its LINT0 masked
  apic.SetRegister(0, 0xF0, c.spurious);
  apic.SetRegister(0, 0x350, c.lint0);
  if (c.pin0_low != 0) {
    machine().MmioWrite(kIoApicBase, 1, 0x10);
    machine().MmioWrite(kIoApicBase + 0x10, 4, c.pin0_low);
    machine().MmioWrite(kIoApicBase, 1, 0x11);
    machine().MmioWrite(kIoApicBase + 0x10, 4, c.pin0_high);
  }
  if (!c.globally_enabled) {
    machine().processor(0).SetMsr(0x1B, 0xFEE00100);
  }
  Runs runs{&firmware()};
  EFI_EVENT event = nullptr;
  ASSERT_EQ(
      bs()->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordRun, &runs, &event),
      EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 1000), EFI_SUCCESS); // 100 microseconds
  bs()->Stall(300);
  EXPECT_EQ(firmware().timer_ticks(), c.bsp_takes ? 1u : 0u) << c.what;
  EXPECT_EQ(runs.at_ns.size(), c.bsp_takes ? 1u : 0u) << c.what;
  const std::vector<std::string> held = machine().processor(1).pending_interrupts.Names();
  EXPECT_EQ(!held.empty(), c.ap_holds) << c.what;
  EXPECT_TRUE(machine().processor(0).pending_interrupts.Names().empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Apic, TimerRouting,
    ::testing::Values(
        Routing{"LINT0 ExtINT", 0x700, 0x10F, true, 0, 0, true, false},
        Routing{"LINT0 masked", 0x10700, 0x10F, true, 0, 0, false, false},
        Routing{"LINT0 fixed", 0x30, 0x10F, true, 0, 0, false, false},
        Routing{"LINT0 ExtINT, APIC software-disabled", 0x700, 0xFF, true, 0, 0, false, false},
        Routing{"APIC globally disabled: LINT0 is INTR", 0x10000, 0x10F, false, 0, 0, true, false},
        Routing{"pin 0 ExtINT to the BSP", 0x10700, 0x10F, true, 0x700, 0x00000000, true, false},
        Routing{"pin 0 ExtINT to processor 1 (APIC ID 2)", 0x10700, 0x10F, true, 0x700, 0x02000000,
                false, true},
        Routing{"pin 0 masked", 0x10700, 0x10F, true, 0x10700, 0x00000000, false, false},
        Routing{"pin 0 logical destination", 0x10700, 0x10F, true, 0xF00, 0x02000000, false,
                false}),
    [](const ::testing::TestParamInfo<Routing>& info) { return std::to_string(info.index); });

} // namespace
} // namespace sim::testing
