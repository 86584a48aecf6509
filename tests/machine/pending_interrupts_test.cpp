// Maskable interrupts held until the processor's interrupt flag lets them in, and the BSP flag of
// the APIC base register as power-on leaves it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/arch/primitives.h"
#include "driver/mp/local_apic.h"
#include "sim/machine/machine.h"
#include "tests/machine/machine_config.h"

namespace sim {
namespace {

// Queues interrupt requests on the BSP of a two-processor machine and records each as it is
// delivered, with the interrupt flag its callback saw. Requests are held by name and priority
// until InterruptsOn sets the flag, or until TakePendingInterrupts runs on the processor's own
// thread with the flag already set. The last two tests leave the queue aside and read the APIC
// base MSR, 0x1B, of processors built alone and inside a machine.
class PendingInterruptsTest : public ::testing::Test {
protected:
  // The name is captured by value because the callback runs after this function has returned.
  MaskableInterrupt Recorded(const std::string& name, uint8_t priority) {
    return {name, priority, [this, name] {
              taken.push_back(name);
              flag_inside.push_back(Machine::Current()->interrupt_flag);
            }};
  }
  Processor& bsp() { return machine.processor(0); }

  Machine machine{testing::ProcessorsConfig(2)};
  std::vector<std::string> taken;
  std::vector<bool> flag_inside;
};

TEST_F(PendingInterruptsTest, HeldWhileTheFlagIsClearAndTakenHighestFirstAfterSti) {
  InterruptsOff();
  EXPECT_TRUE(bsp().pending_interrupts.Request(Recorded("vector 48", 48)));
  EXPECT_TRUE(bsp().pending_interrupts.Request(Recorded("vector 64", 64)));
  EXPECT_TRUE(bsp().pending_interrupts.Request(Recorded("vector 33", 33)));
  // The same request again is the one already held.
  EXPECT_FALSE(bsp().pending_interrupts.Request(Recorded("vector 64", 64)));
  // With the flag clear even an explicit call takes nothing, and the three requests stay queued by
  // priority, not by order of arrival.
  TakePendingInterrupts(bsp());
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(bsp().pending_interrupts.Names(),
            (std::vector<std::string>{"vector 64", "vector 48", "vector 33"}));

  InterruptsOn();
  EXPECT_EQ(taken, (std::vector<std::string>{"vector 64", "vector 48", "vector 33"}));
  EXPECT_EQ(flag_inside, (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(bsp().pending_interrupts.Names().empty());
}

TEST_F(PendingInterruptsTest, ARequestWaitsForItsOwnProcessorsThread) {
  InterruptsOn();
  machine.RunAs(1, [&] {
    EXPECT_TRUE(bsp().pending_interrupts.Request(Recorded("from an AP", 40)));
    TakePendingInterrupts(bsp()); // not the BSP's thread: nothing is taken here
  });
  EXPECT_TRUE(taken.empty());
  // The flag has been set since the start of the test, so the thread alone decides: the same call
  // now delivers.
  TakePendingInterrupts(bsp());
  EXPECT_EQ(taken, (std::vector<std::string>{"from an AP"}));
}

TEST_F(PendingInterruptsTest, ASourceThatGoesAwayTakesItsRequestAlong) {
  bsp().pending_interrupts.Request(Recorded("timer", 32));
  bsp().pending_interrupts.Request(Recorded("vector 40", 40));
  // Removal goes by name and must come before InterruptsOn, which would deliver the timer too.
  bsp().pending_interrupts.Remove("timer");
  InterruptsOn();
  EXPECT_EQ(taken, (std::vector<std::string>{"vector 40"}));
}

TEST(ApicBaseAtPowerOn, OnlyTheBspHoldsTheBspFlagWhateverTheProfileSays) {
  struct Case {
    const char* what;
    std::map<uint32_t, uint64_t> msrs;
    uint64_t bsp, ap;
  };
  // The BSP flag is bit 8 (0x100): 0xFEE00C00 becomes 0xFEE00D00 on processor 0, and 0xFEE00900
  // becomes 0xFEE00800 on processor 1.
  const Case cases[] = {
      {"no value in the profile", {}, 0xFEE00900, 0xFEE00800},
      {"flag set on every processor", {{0x1B, 0xFEE00900}}, 0xFEE00900, 0xFEE00800},
      {"flag clear, x2APIC mode", {{0x1B, 0xFEE00C00}}, 0xFEE00D00, 0xFEE00C00},
  };
  for (const Case& c : cases) {
    ProcessorConfig config;
    config.profile.msrs = c.msrs;
    EXPECT_EQ(Processor(0, config).Msr(0x1B), c.bsp) << c.what;
    EXPECT_EQ(Processor(1, config).Msr(0x1B), c.ap) << c.what;
  }
}

TEST(ApicBaseAtPowerOn, RunningOnBspFollowsTheFlagSoftwareLeavesThere) {
  Machine machine(testing::ProcessorsConfig(2));
  EXPECT_TRUE(RunningOnBsp());
  // Starts as TRUE so that the check below also fails if the lambda does not run.
  BOOLEAN on_ap = TRUE;
  machine.RunAs(1, [&] { on_ap = RunningOnBsp(); });
  EXPECT_FALSE(on_ap);
  // As during a role exchange: the flag cleared, the processor no longer counts as the BSP.
  WriteMsr(ApicBaseMsr, ReadMsr(ApicBaseMsr) & ~ApicBaseBsp);
  EXPECT_FALSE(RunningOnBsp());
}

} // namespace
} // namespace sim
