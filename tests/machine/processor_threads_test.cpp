// Processors and host threads: the BSP is the constructing thread, every other processor runs on
// its own thread, and a stopped processor stays stopped without holding up power-off.
#include <gtest/gtest.h>

#include <thread>

#include "driver/arch/primitives.h"
#include "sim/machine/machine.h"
#include "tests/machine/machine_config.h"

namespace sim {
namespace {

using testing::ProcessorsConfig;

// Checks which host thread does the work of which processor, by comparing thread IDs, the
// processor Machine::Current() names and the hazards recorded. RunAs returns once the work has run
// or the target has stopped, while Post only queues it and WaitIdle waits for the queue to empty.
// Work that cannot be run is dropped with a hazard instead of blocking the caller. Current()
// belongs to the calling thread, so it has to be null again after power-off for the next machine
// on that thread.
TEST(ProcessorThreads, ConstructingThreadIsTheBspUntilPowerOff) {
  EXPECT_EQ(Machine::Current(), nullptr);
  {
    Machine machine(ProcessorsConfig(2));
    EXPECT_EQ(Machine::Active(), &machine);
    ASSERT_EQ(Machine::Current(), &machine.processor(0));
    EXPECT_EQ(machine.processor(1).apic_id(), 2u);
  }
  EXPECT_EQ(Machine::Current(), nullptr);
  EXPECT_EQ(Machine::Active(), nullptr);
}

TEST(ProcessorThreads, RunAsRunsOnThatProcessorsOwnThread) {
  constexpr size_t kCount = 4;
  Machine machine(ProcessorsConfig(kCount));
  std::vector<std::thread::id> threads(kCount);
  for (size_t k = 0; k < kCount; ++k) {
    Processor* seen = nullptr;
    machine.RunAs(k, [&] {
      seen = Machine::Current();
      threads[k] = std::this_thread::get_id();
      // Each processor gets its own non-zero value, 0x1000 up to 0x4000, so a write that reached
      // the wrong one would show.
      WriteCr3(0x1000 * (k + 1)); // a primitive acts on the processor the thread is
    });
    EXPECT_EQ(seen, &machine.processor(k));
    EXPECT_EQ(machine.processor(k).cr3, 0x1000 * (k + 1));
  }
  EXPECT_EQ(threads[0], std::this_thread::get_id());
  for (size_t a = 0; a < kCount; ++a) {
    for (size_t b = a + 1; b < kCount; ++b) {
      EXPECT_NE(threads[a], threads[b]) << a << " and " << b;
    }
  }
  EXPECT_EQ(Machine::Current(), &machine.processor(0)); // RunAs leaves the caller as it was
}

TEST(ProcessorThreads, EachProcessorKeepsItsThreadAcrossRuns) {
  Machine machine(ProcessorsConfig(2));
  std::thread::id first, second;
  machine.RunAs(1, [&] { first = std::this_thread::get_id(); });
  machine.RunAs(1, [&] { second = std::this_thread::get_id(); });
  EXPECT_EQ(first, second);
}

TEST(ProcessorThreads, RunAsFromAnApToAnotherAndToItselfNests) {
  Machine machine(ProcessorsConfig(3));
  std::vector<uint32_t> order;
  machine.RunAs(1, [&] {
    order.push_back(Machine::Current()->index());
    machine.RunAs(2, [&] { order.push_back(Machine::Current()->index()); });
    // Work for the processor already running must run in place: queued behind the outer lambda, it
    // would wait for itself.
    machine.RunAs(1, [&] { order.push_back(Machine::Current()->index()); });
  });
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_TRUE(machine.hazards().empty());
}

TEST(ProcessorThreads, PostedWorkRunsInOrderAndWaitIdleWaitsForAll) {
  Machine machine(ProcessorsConfig(2));
  std::vector<int> done;
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the work may run after the loop has moved on. The
    // vector needs no lock: one AP thread fills it, and it is read after WaitIdle.
    machine.Post(1, [&done, i] { done.push_back(i); });
  }
  machine.WaitIdle(1);
  EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(ProcessorThreads, RunAsTheBspFromAnotherThreadIsAHazard) {
  Machine machine(ProcessorsConfig(2));
  bool ran = false;
  // The BSP's thread is the one waiting in the outer RunAs, so the inner work is dropped and
  // recorded as a hazard.
  machine.RunAs(1, [&] { machine.RunAs(0, [&] { ran = true; }); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(machine.hazards().size(), 1u);
}

TEST(ProcessorThreads, StoppedProcessorParksForeverAndPowerOffStillCompletes) {
  bool returned = false;
  {
    Machine machine(ProcessorsConfig(3));
    // This call has to return although its lambda never does.
    machine.RunAs(2, [&] {
      InterruptsOff();
      StopProcessor();
      returned = true; // never reached
    });
    EXPECT_TRUE(machine.processor(2).stopped.load());
    EXPECT_FALSE(machine.processor(1).stopped.load());

    bool ran = false;
    machine.RunAs(2, [&] { ran = true; });
    EXPECT_FALSE(ran);
    ASSERT_EQ(machine.hazards().size(), 1u);
    EXPECT_NE(machine.hazards()[0].find("stopped"), std::string::npos);

    machine.RunAs(1, [&] { ran = true; }); // the others keep working
    EXPECT_TRUE(ran);
  }
  // Checked after the machine is gone, so it also shows that power-off did not let the parked
  // lambda run on.
  EXPECT_FALSE(returned);
  Machine next(ProcessorsConfig(3)); // the parked thread does not belong to the next machine
  EXPECT_FALSE(next.processor(2).stopped.load());
  bool ran = false;
  next.RunAs(2, [&] { ran = Machine::Current() == &next.processor(2); });
  EXPECT_TRUE(ran);
}

TEST(ProcessorThreadsDeathTest, PrimitiveOnAThreadThatIsNoProcessorAborts) {
  // The threadsafe style runs the test afresh in a new process instead of continuing in a fork,
  // which suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Machine machine(ProcessorsConfig(1));
        std::thread stranger([] { ReadCr0(); });
        stranger.join();
      },
      "no processor");
}

} // namespace
} // namespace sim
