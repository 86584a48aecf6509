// Perturbing host timing for the determinism tests.
#include "sim/machine/host_jitter.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace sim {
namespace {

std::atomic<unsigned> jitter_most_us{0};
std::atomic<unsigned> jitter_stagger_us{0};
std::atomic<uint64_t> jitter_state{0};

// splitmix64: each call moves the shared state on, so threads draw different sleeps.
uint64_t NextJitter() {
  uint64_t z = jitter_state.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

} // namespace

void SetHostJitter(uint64_t seed, unsigned most_us, unsigned stagger_us) {
  jitter_state.store(seed);
  jitter_stagger_us.store(stagger_us);
  jitter_most_us.store(most_us);
}

void HostJitter() {
  const unsigned most = jitter_most_us.load(std::memory_order_relaxed);
  if (most != 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(NextJitter() % (most + 1)));
  }
}

void HostJitter(size_t processor) {
  if (jitter_most_us.load(std::memory_order_relaxed) == 0) {
    return;
  }
  HostJitter();
  std::this_thread::sleep_for(std::chrono::microseconds(processor * jitter_stagger_us.load()));
}

} // namespace sim
