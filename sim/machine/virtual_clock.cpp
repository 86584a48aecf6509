// The machine's one clock. Time only moves when something advances it (a stall, a test), so every
// time-dependent result is exact and repeatable.
#include "sim/machine/machine.h"

namespace sim {

// Without pacing, one step; with it, the APs settle first (what they do at this instant is done
// before time moves), and the advance stops at each sleeping AP's wake-up time on its way.
// Processors that stall at the same time stall side by side, as on hardware: each stall ends at
// the time it began plus its length, so an AP that measures its own 3000 microseconds while the
// BSP waits out an IPI sees 3000 microseconds, not the sum of both. The target is taken before the
// processor counts as advancing, and one advance at a time moves the clock.
void VirtualClock::Advance(uint64_t ns) {
  const uint64_t target = now_ns_.load() + ns;
  if (pacing_ == nullptr) {
    Step(ns);
    return;
  }
  const size_t self = current_();
  pacing_->BeginAdvance(self);
  {
    std::lock_guard advancing(advance_mutex_);
    pacing_->SettleAll(self);
    do {
      uint64_t now = now_ns_.load();
      uint64_t step = target > now ? target - now : 0;
      std::optional<uint64_t> wake = pacing_->NextWake();
      if (wake && *wake > now && *wake - now < step) {
        step = *wake - now;
      }
      now_ns_.fetch_add(step);
      pacing_->WakeDue(now_ns_.load(), self);
      Step(0);
    } while (now_ns_.load() < target);
  }
  pacing_->EndAdvance(self);
}

void VirtualClock::SetPacing(ApPacing* pacing, std::function<size_t()> current) {
  pacing_ = pacing;
  current_ = std::move(current);
}

void VirtualClock::Step(uint64_t ns) {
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
