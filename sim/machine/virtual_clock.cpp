// The machine's one clock. Time only moves when something advances it (a stall, a test), so every
// time-dependent result is exact and repeatable.
#include "sim/machine/machine.h"

#include <algorithm>

namespace sim {

// Without pacing, one step; with it, the APs settle first (what they do at this instant is done
// before time moves), and the advance stops at each sleeping AP's wake-up time on its way.
void VirtualClock::Advance(uint64_t ns) {
  const uint64_t now = now_ns_.load();
  const uint64_t limit = limit_ns_.load();
  const uint64_t allowed = now >= limit ? 0 : std::min(ns, limit - now);
  if (allowed != 0 || ns == 0) {
    AdvanceWithin(allowed);
  }
  if (allowed < ns && on_limit_) {
    on_limit_();
  }
}

void VirtualClock::SetLimit(uint64_t limit_ns, std::function<void()> on_limit) {
  on_limit_ = std::move(on_limit);
  limit_ns_.store(limit_ns);
}

void VirtualClock::AdvanceWithin(uint64_t ns) {
  if (pacing_ == nullptr) {
    Step(ns);
    return;
  }
  const size_t self = current_();
  pacing_->BeginAdvance(self);
  pacing_->SettleAll(self);
  uint64_t remaining = ns;
  do {
    uint64_t step = remaining;
    std::optional<uint64_t> wake = pacing_->NextWake();
    uint64_t now = now_ns_.load();
    if (wake && *wake > now && *wake - now < step) {
      step = *wake - now;
    }
    remaining -= step;
    now_ns_.fetch_add(step);
    pacing_->WakeDue(now_ns_.load(), self);
    Step(0);
  } while (remaining > 0);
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
