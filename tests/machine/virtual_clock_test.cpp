// The virtual clock and the TSC it drives.
#include <gtest/gtest.h>

#include "sim/machine/event_log.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

// Moves a virtual clock by hand and checks the nanosecond count, the TSC derived from it and the
// listeners told of each step. Time starts at zero and changes through Advance, which calls the
// listeners after the new time is in place. The TSC follows from the total time and the rate, so
// no rounding error builds up over many steps.
TEST(VirtualClock, TscIsExactFloorOfNanosecondsTimesRate) {
  struct Case {
    uint64_t tsc_hz, ns, expected;
  };
  const Case cases[] = {
      {2'000'000'000, 1, 2},
      {1'000'000'000, 123'456'789, 123'456'789},
      {3, 999'999'999, 2},                                   // rounds down
      {1'000'000'007, 1'000, 1'000},                         // 1000.000007 ticks
      {2'400'000'000, 50'000'000, 120'000'000},              // 50 ms at 2.4 GHz
      {3'000'000'000, 1'000'000'000'000, 3'000'000'000'000}, // product 3e21 needs 72 bits
      {1'000'000'000, 1ull << 63, 1ull << 63},
      {4'000'000'000, 10'000'000'000'000, 40'000'000'000'000},
  };
  // At 3 Hz, 999,999,999 ns make 2.999999997 ticks, which reads as 2. The row with 1ull << 63
  // needs a 93-bit product although its result fits in 64.
  for (const Case& c : cases) {
    VirtualClock clock(c.tsc_hz);
    clock.Advance(c.ns);
    EXPECT_EQ(clock.Tsc(), c.expected) << c.tsc_hz << " Hz after " << c.ns << " ns";
  }
}

TEST(VirtualClock, AdvancesAccumulateAndTscFollows) {
  VirtualClock clock(2'500'000'000);
  EXPECT_EQ(clock.now_ns(), 0u);
  EXPECT_EQ(clock.Tsc(), 0u);
  clock.Advance(160'000);
  clock.Advance(40'000);
  EXPECT_EQ(clock.now_ns(), 200'000u);
  EXPECT_EQ(clock.Tsc(), 500'000u);
}

TEST(VirtualClock, ListenersSeeEachAdvanceAfterItHappened) {
  VirtualClock clock(1'000'000'000);
  std::vector<uint64_t> first, second;
  clock.OnAdvance([&](uint64_t now) {
    EXPECT_EQ(clock.now_ns(), now);
    first.push_back(now);
  });
  clock.Advance(10);
  // Registered after the first advance, so it is not told of the time 10.
  clock.OnAdvance([&](uint64_t now) { second.push_back(now); });
  clock.Advance(5);
  clock.Advance(1'000);
  EXPECT_EQ(first, (std::vector<uint64_t>{10, 15, 1'015}));
  EXPECT_EQ(second, (std::vector<uint64_t>{15, 1'015}));
}

TEST(VirtualClock, ListenerMayAdvanceTheClockItself) {
  VirtualClock clock(1'000'000'000);
  std::vector<uint64_t> seen;
  clock.OnAdvance([&](uint64_t now) {
    seen.push_back(now);
    // The condition ends the recursion: the nested call reports 101, which does not match.
    if (now == 100) {
      clock.Advance(1); // a timer that takes time to run
    }
  });
  clock.Advance(100);
  EXPECT_EQ(clock.now_ns(), 101u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{100, 101}));
}

// An advance that would pass the limit stops at it and calls the handler once per such advance;
// advances within the limit, and empty ones at it, do not.
TEST(VirtualClock, StopsAtItsLimitAndSaysSo) {
  VirtualClock clock(1'000'000'000);
  int reached = 0;
  clock.SetLimit(1'000, [&] { reached++; });
  clock.Advance(600);
  EXPECT_EQ(reached, 0);
  clock.Advance(600);
  EXPECT_EQ(clock.now_ns(), 1'000u);
  EXPECT_EQ(reached, 1);
  clock.Advance(0);
  EXPECT_EQ(reached, 1);
  clock.Advance(1);
  EXPECT_EQ(clock.now_ns(), 1'000u);
  EXPECT_EQ(reached, 2);
  clock.SetLimit(VirtualClock::kNoLimit, nullptr);
  clock.Advance(5);
  EXPECT_EQ(clock.now_ns(), 1'005u);
}

// The same event recorded over and over by one processor is kept a thousand times; the rest are
// counted on the last one kept. Another event, or another processor, starts a new run.
TEST(EventLogRepeats, EndlessPollIsCountedNotKept) {
  VirtualClock clock(1'000'000'000);
  EventLog log(clock);
  const uint64_t kept = EventLog::kKeptRepeats;
  for (uint64_t i = 0; i < kept + 500; ++i) {
    log.Record(0, "stall", {{"us", 160}});
    log.Record(1, "stall", {{"us", 160}}); // interleaved, but another processor's run
    clock.Advance(160'000);
  }
  log.Record(0, "stall", {{"us", 10}});
  std::vector<MachineEvent> events = log.events();
  ASSERT_EQ(events.size(), 2 * kept + 1);
  const MachineEvent& last_poll = events[2 * kept - 2];
  EXPECT_EQ(last_poll.processor, 0);
  EXPECT_EQ(last_poll.folded, 500u);
  EXPECT_EQ(last_poll.folded_until_ns, (kept + 499) * 160'000);
  EXPECT_EQ(events[2 * kept - 1].folded, 500u);
  EXPECT_EQ(events.back().detail["us"], 10);
  EXPECT_EQ(events.back().folded, 0u);
}

// Events at one instant go by processor, each processor's in the order it recorded them.
TEST(EventLogOrder, OneInstantGoesByProcessorThenByRecording) {
  VirtualClock clock(1'000'000'000);
  EventLog log(clock);
  log.Record(2, "b");
  log.Record(1, "c");
  log.Record(kNoProcessor, "action");
  log.Record(2, "a");
  log.Record(1, "a");
  clock.Advance(1);
  log.Record(0, "later");
  std::vector<std::string> seen;
  for (const MachineEvent& event : log.events()) {
    seen.push_back(std::to_string(event.processor) + event.kind);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"-1action", "1c", "1a", "2b", "2a", "0later"}));
}

} // namespace
} // namespace sim
