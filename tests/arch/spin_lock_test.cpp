// The one-byte spin lock, exercised by processors on their own threads.
#include <gtest/gtest.h>

#include <atomic>

#include "driver/arch/primitives.h"
#include "sim/machine/machine.h"
#include "tests/machine/machine_config.h"

namespace sim {
namespace {

uint8_t LoadByte(const volatile SPIN_LOCK& lock) {
  return __atomic_load_n(const_cast<const SPIN_LOCK*>(&lock), __ATOMIC_ACQUIRE);
}

TEST(SpinLock, AcquireOfAFreeLockHoldsItAndReleaseFreesIt) {
  Machine machine(testing::ProcessorsConfig(1));
  volatile SPIN_LOCK lock = 0;
  SpinLockAcquire(&lock);
  EXPECT_NE(LoadByte(lock), 0);
  EXPECT_EQ(machine.processor(0).pause_count, 0u);
  SpinLockRelease(&lock);
  EXPECT_EQ(LoadByte(lock), 0);
}

TEST(SpinLock, WaiterOnAByteHoldingOneNeverWritesZeroIntoIt) {
  Machine machine(testing::ProcessorsConfig(2));
  volatile SPIN_LOCK lock = 1; // held by someone who wrote 1, not 0xFF
  std::atomic<bool> acquired{false};
  machine.Post(1, [&] {
    SpinLockAcquire(&lock);
    acquired = true;
  });

  // Each try of the waiter swaps a non-zero value in; watch it swap many times.
  int changes = 0, zeros = 0;
  uint8_t last = LoadByte(lock);
  while (changes < 200 && !acquired) {
    uint8_t now = LoadByte(lock);
    zeros += now == 0;
    changes += now != last;
    last = now;
  }
  EXPECT_EQ(zeros, 0);
  EXPECT_FALSE(acquired.load()) << "the waiter took a lock that was never released";

  SpinLockRelease(&lock);
  machine.WaitIdle(1);
  EXPECT_TRUE(acquired.load());
  EXPECT_NE(LoadByte(lock), 0); // now held by the waiter
  EXPECT_GT(machine.processor(1).pause_count, 0u);
}

TEST(SpinLock, ContendingProcessorsIncrementExactly) {
  constexpr size_t kProcessors = 5;
  constexpr uint64_t kIncrements = 20'000;
  Machine machine(testing::ProcessorsConfig(kProcessors));
  volatile SPIN_LOCK lock = 0;
  uint64_t counter = 0; // plain: only the lock orders the accesses
  for (size_t k = 1; k < kProcessors; ++k) {
    machine.Post(k, [&] {
      for (uint64_t i = 0; i < kIncrements; ++i) {
        SpinLockAcquire(&lock);
        counter = counter + 1;
        SpinLockRelease(&lock);
      }
    });
  }
  for (uint64_t i = 0; i < kIncrements; ++i) {
    SpinLockAcquire(&lock);
    counter = counter + 1;
    SpinLockRelease(&lock);
  }
  for (size_t k = 1; k < kProcessors; ++k) {
    machine.WaitIdle(k);
  }
  EXPECT_EQ(counter, kProcessors * kIncrements);
  EXPECT_EQ(LoadByte(lock), 0);
}

} // namespace
} // namespace sim
