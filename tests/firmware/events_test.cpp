// Events: groups, timers on the virtual clock, the TPL rules of notify functions, and notify
// functions running on the BSP's thread only.
#include <thread>

#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/metronome.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Calls the boot services' event functions as a driver would and reads the order of events back
// from a trace. NotifyEvent registers Record with a probe as its context; when the firmware runs
// the notify, Record appends the probe's name, the TPL and the thread. A test boots, creates
// events, signals them or moves the virtual clock, then compares the trace. The host's own time
// plays no part, so the expected counts and times are exact.
constexpr EFI_GUID kGroup = {
    0xABCDEF01, 0x2345, 0x6789, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

// Each notify appends its name and the TPL it ran at, and the thread it ran on.
struct Trace {
  std::vector<std::string> calls;
  std::vector<EFI_TPL> tpls;
  std::vector<std::thread::id> threads;
};

struct Probe {
  Trace* trace;
  std::string name;
  Firmware* firmware;
  EFI_EVENT also_signal = nullptr; // signalled from inside the notify
};

// The name goes in before the nested signal and a second entry after it, so the trace shows
// whether the signalled notify ran inside SignalEvent or only after this one had ended.
EFIAPI VOID Record(EFI_EVENT, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  probe->trace->calls.push_back(probe->name);
  probe->trace->tpls.push_back(probe->firmware->current_tpl);
  probe->trace->threads.push_back(std::this_thread::get_id());
  if (probe->also_signal != nullptr) {
    probe->firmware->system_table()->BootServices->SignalEvent(probe->also_signal);
    probe->trace->calls.push_back(probe->name + " returns from SignalEvent");
  }
}

class EventsTest : public FirmwareTest {
protected:
  // Two processors, so that processor 1 can be the AP that advances the clock in the thread test.
  EventsTest() : FirmwareTest(2) {}

  // Call it after Boot, as it stores the address of the current firmware in the probe. The probe
  // itself becomes the notify's context, so it must outlive any notify of the event.
  EFI_EVENT NotifyEvent(Probe& probe, EFI_TPL tpl, uint32_t type = EVT_NOTIFY_SIGNAL,
                        const EFI_GUID* group = nullptr) {
    probe.trace = &trace_;
    probe.firmware = &firmware();
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEventEx(type, tpl, Record, &probe, group, &event), EFI_SUCCESS);
    return event;
  }

  Trace trace_;
};

TEST_F(EventsTest, SignallingOneEventOfAGroupSignalsTheWholeGroup) {
  Boot();
  Probe a{.name = "a"}, b{.name = "b"}, outside{.name = "outside"}, legacy{.name = "legacy"};
  EFI_EVENT first = NotifyEvent(a, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &kGroup);
  // Created second but at the higher TPL, so it must run before a.
  NotifyEvent(b, TPL_NOTIFY, EVT_NOTIFY_SIGNAL, &kGroup);
  NotifyEvent(outside, TPL_CALLBACK);
  NotifyEvent(legacy, TPL_CALLBACK, EVT_NOTIFY_SIGNAL, &EFI_EVENT_LEGACY_BOOT_GUID);
  ASSERT_EQ(bs()->SignalEvent(first), EFI_SUCCESS);
  EXPECT_EQ(trace_.calls, (std::vector<std::string>{"b", "a"})); // higher TPL first
  firmware().SignalEventGroup(EFI_EVENT_LEGACY_BOOT_GUID);
  EXPECT_EQ(trace_.calls, (std::vector<std::string>{"b", "a", "legacy"}));
}

TEST_F(EventsTest, NotifiesWaitWhileTheTplIsAtOrAboveThemAndRunHighestFirstOnRestore) {
  Boot();
  Probe callback{.name = "callback"}, notify{.name = "notify"};
  EFI_EVENT low = NotifyEvent(callback, TPL_CALLBACK);
  EFI_EVENT high = NotifyEvent(notify, TPL_NOTIFY);
  // A notify runs only while the current TPL is below its own. At TPL_NOTIFY neither event can
  // run, as one is lower and the other equal.
  EFI_TPL old = bs()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(old, TPL_APPLICATION);
  bs()->SignalEvent(low);
  bs()->SignalEvent(high);
  bs()->SignalEvent(low); // still pending: runs once
  EXPECT_TRUE(trace_.calls.empty());
  bs()->RestoreTPL(TPL_CALLBACK); // only the notify above callback may run now
  EXPECT_EQ(trace_.calls, (std::vector<std::string>{"notify"}));
  bs()->RestoreTPL(old);
  EXPECT_EQ(trace_.calls, (std::vector<std::string>{"notify", "callback"}));
  // Each notify ran at its own event's TPL, not at the TPL being restored.
  EXPECT_EQ(trace_.tpls, (std::vector<EFI_TPL>{TPL_NOTIFY, TPL_CALLBACK}));
  EXPECT_EQ(firmware().current_tpl, TPL_APPLICATION);
}

TEST_F(EventsTest, ANotifyDoesNotInterruptANotifyOfTheSameTpl) {
  Boot();
  Probe inner{.name = "inner"}, outer{.name = "outer"};
  EFI_EVENT inner_event = NotifyEvent(inner, TPL_CALLBACK);
  // Both events are at TPL_CALLBACK, so while outer runs the TPL is not below inner's: the signal
  // only queues inner, which runs once outer has returned.
  outer.also_signal = inner_event;
  EFI_EVENT outer_event = NotifyEvent(outer, TPL_CALLBACK);
  bs()->SignalEvent(outer_event);
  EXPECT_EQ(trace_.calls,
            (std::vector<std::string>{"outer", "outer returns from SignalEvent", "inner"}));
}

TEST_F(EventsTest, AClosedEventsPendingNotifyNeverRuns) {
  Boot();
  Probe probe{.name = "closed"};
  EFI_EVENT event = NotifyEvent(probe, TPL_CALLBACK);
  // Holds the notify back, so that the event is closed with a notification still queued.
  EFI_TPL old = bs()->RaiseTPL(TPL_HIGH_LEVEL);
  bs()->SignalEvent(event);
  ASSERT_EQ(bs()->CloseEvent(event), EFI_SUCCESS);
  bs()->RestoreTPL(old);
  EXPECT_TRUE(trace_.calls.empty());
  EXPECT_EQ(bs()->SignalEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->CloseEvent(event), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, CreateEventRefusesWhatCouldNeverWork) {
  Boot();
  struct Case {
    const char* what;
    uint32_t type;
    EFI_TPL tpl;
    bool with_function;
  };
  // Each row breaks one rule. TPL_APPLICATION is too low for a notify and TPL_HIGH_LEVEL + 1 too
  // high.
  const Case cases[] = {
      {"signal notify without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false},
      {"wait and signal together", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true},
      {"notify at application level", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true},
      {"notify above high level", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, true},
      {"unknown type bit", 0x00000001, TPL_CALLBACK, true},
  };
  for (const Case& c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs()->CreateEvent(c.type, c.tpl, c.with_function ? Record : nullptr, nullptr, &event),
              EFI_INVALID_PARAMETER)
        << c.what;
  }
  EXPECT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, RelativeTimerFiresOnceWhenTheClockReachesItsTriggerTime) {
  Boot();
  Probe probe{.name = "timer"};
  EFI_EVENT event = NotifyEvent(probe, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 1000), EFI_SUCCESS); // 100 microseconds
  uint64_t start = machine().clock().now_ns();
  // 99 us is one short of the trigger; the next microsecond reaches it exactly, and that is enough
  // to fire.
  bs()->Stall(99);
  EXPECT_TRUE(trace_.calls.empty());
  bs()->Stall(1);
  EXPECT_EQ(trace_.calls.size(), 1u);
  EXPECT_EQ(machine().clock().now_ns() - start, 100'000u);
  bs()->Stall(1000);
  EXPECT_EQ(trace_.calls.size(), 1u);
}

TEST_F(EventsTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Boot();
  Probe probe{.name = "tick"};
  EFI_EVENT event = NotifyEvent(probe, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs()->SetTimer(event, TimerPeriodic, 500), EFI_SUCCESS); // 50 microseconds
  // 250 us in steps of 25: the timer is due at 50, 100, 150, 200 and 250 us, on every second step.
  for (int i = 0; i < 10; ++i) {
    bs()->Stall(25);
  }
  EXPECT_EQ(trace_.calls.size(), 5u);
  // A long stall passes several periods: the timer fires at each (300, 350 and 400 us), and the
  // period's phase is kept.
  bs()->Stall(175);
  EXPECT_EQ(trace_.calls.size(), 8u);
  // From 425 to 450 us. Had the long stall restarted the period, the next firing would be at 475
  // us.
  bs()->Stall(25);
  EXPECT_EQ(trace_.calls.size(), 9u);
  ASSERT_EQ(bs()->SetTimer(event, TimerCancel, 0), EFI_SUCCESS);
  bs()->Stall(1000);
  EXPECT_EQ(trace_.calls.size(), 9u);
}

TEST_F(EventsTest, ATimerWithoutNotifyIsSeenByCheckEventOnce) {
  Boot();
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 10), EFI_SUCCESS);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  machine().clock().Advance(1000);
  EXPECT_EQ(bs()->CheckEvent(event), EFI_SUCCESS);
  // The successful check cleared the signalled state, and a relative timer does not set it again.
  EXPECT_EQ(bs()->CheckEvent(event), EFI_NOT_READY);
  int not_timer = 0;
  // Neither the address of an ordinary variable nor, below, an event created without EVT_TIMER can
  // be given a timer.
  EXPECT_EQ(bs()->SetTimer(&not_timer, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs()->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs()->SetTimer(plain, TimerRelative, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, WaitForEventLetsTimeRunToTheTimer) {
  Boot();
  EFI_EVENT events[2] = {};
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &events[0]), EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &events[1]), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(events[0], TimerRelative, 3000), EFI_SUCCESS);
  ASSERT_EQ(bs()->SetTimer(events[1], TimerRelative, 2000), EFI_SUCCESS);
  UINTN index = 9;
  ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The clock stood at 0 before the wait and stops at the earlier trigger, 2000 x 100 ns, not at
  // the 300 us of events[0].
  EXPECT_EQ(machine().clock().now_ns(), 200'000u);
}

TEST_F(EventsTest, TimerMadeDueByAnApRunsOnTheBspThreadAtItsNextServiceCall) {
  Boot();
  Probe probe{.name = "timer"};
  EFI_EVENT event = NotifyEvent(probe, TPL_CALLBACK, EVT_TIMER | EVT_NOTIFY_SIGNAL);
  ASSERT_EQ(bs()->SetTimer(event, TimerRelative, 10), EFI_SUCCESS);
  // 5000 ns is past the 1000 ns trigger, yet the AP must not run the notify: it stays due until
  // the BSP makes a service call.
  machine().RunAs(1, [&] { machine().clock().Advance(5000); });
  EXPECT_TRUE(trace_.calls.empty());
  bs()->Stall(0);
  ASSERT_EQ(trace_.calls.size(), 1u);
  EXPECT_EQ(trace_.threads[0], std::this_thread::get_id());
}

TEST_F(EventsTest, StallAndMetronomeAdvanceTheVirtualClockExactly) {
  FirmwareConfig config = SmallMemoryConfig();
  // TickPeriod counts units of 100 ns, so a tick is 700 ns and three ticks add 2100, ending at
  // 162,100 ns.
  config.metronome_tick_100ns = 7;
  Boot(config);
  bs()->Stall(160);
  EXPECT_EQ(machine().clock().now_ns(), 160'000u);
  auto* metronome = static_cast<EFI_METRONOME_ARCH_PROTOCOL*>(
      firmware().FindProtocol(EFI_METRONOME_ARCH_PROTOCOL_GUID));
  ASSERT_NE(metronome, nullptr);
  EXPECT_EQ(metronome->TickPeriod, 7u);
  ASSERT_EQ(metronome->WaitForTick(metronome, 3), EFI_SUCCESS);
  EXPECT_EQ(machine().clock().now_ns(), 160'000u + 3 * 700);
}

} // namespace
} // namespace sim::testing
