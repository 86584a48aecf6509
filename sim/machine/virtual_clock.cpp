// The machine's one clock. Time only moves when something advances it (a stall, a test), so every
// time-dependent result is exact and repeatable.
#include "sim/machine/machine.h"

namespace sim {

void VirtualClock::Advance(uint64_t ns) {
  uint64_t now = now_ns_.fetch_add(ns) + ns;
  std::vector<std::function<void(uint64_t)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = listeners_;
  }
  // Outside the lock: a listener may register another one or advance the clock itself.
  for (const auto& listener : listeners) {
    listener(now);
  }
}

uint64_t VirtualClock::Tsc() const {
  // now_ns * tsc_hz overflows 64 bits after a few seconds at GHz rates; the 128-bit product does
  // not.
  unsigned __int128 ticks = static_cast<unsigned __int128>(now_ns()) * tsc_hz_;
  return static_cast<uint64_t>(ticks / 1'000'000'000u);
}

void VirtualClock::OnAdvance(std::function<void(uint64_t now_ns)> listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

} // namespace sim
