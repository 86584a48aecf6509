// Physical memory: the fixed host range, and zero contents at every power-on.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/arch/primitives.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

TEST(PhysicalMemory, IsMemoryCoversExactlyTheReservedRange) {
  struct Case {
    uint64_t address, size;
    bool expected;
  };
  const Case cases[] = {
      {kPhysicalBase, 1, true},
      {kPhysicalBase - 1, 1, false},
      {kPhysicalBase - 1, 2, false}, // straddles the bottom
      {0x40E, 2, false},
      {0x100000, 0x1000, true},
      {kPhysicalLimit - 4, 4, true},
      {kPhysicalLimit - 4, 5, false}, // straddles the top
      {kPhysicalLimit, 1, false},
      {0xFEE00000, 4, false},
      {kPhysicalBase, kPhysicalLimit - kPhysicalBase, true},
      {kPhysicalBase + 8, ~0ull - 4, false}, // end wraps around
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Machine::IsMemory(c.address, c.size), c.expected)
        << std::hex << c.address << " + " << c.size;
  }
}

TEST(PhysicalMemory, PhysicalAddressesAreHostAddressesAndReadZeroAfterPowerOn) {
  constexpr uint64_t kAddress = 0x9F000; // below 1 MiB, where the wake-up buffer goes
  constexpr uint64_t kHigh = kPhysicalLimit - 8;
  {
    Machine machine(MachineConfig{});
    auto* low = reinterpret_cast<volatile uint32_t*>(kAddress);
    EXPECT_EQ(*low, 0u);
    *low = 0xA5A5F00D;
    EXPECT_EQ(MmioRead32(kAddress), 0xA5A5F00Du);
    MmioWrite32(kHigh, 0x12345678);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(kHigh), 0x12345678u);
    EXPECT_TRUE(machine.hazards().empty());
  }
  Machine next(MachineConfig{});
  EXPECT_EQ(*reinterpret_cast<volatile uint32_t*>(kAddress), 0u);
  EXPECT_EQ(MmioRead32(kHigh), 0u);
}

} // namespace
} // namespace sim
