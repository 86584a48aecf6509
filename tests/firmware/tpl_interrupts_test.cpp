// The TPL and the BSP's interrupt flag as a DXE core ties them, and timer events that only a timer
// interrupt the BSP can take signals.
#include <string>
#include <vector>

#include "driver/arch/primitives.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/cpu_arch.h"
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
