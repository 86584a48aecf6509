// The machine's one clock. Time only moves when something advances it (a stall, a test), so every
// time-dependent result is exact and repeatable.
#include "sim/machine/machine.h"

#include <algorithm>

namespace sim {

// The APs settle first (what they do at this instant is done before time moves), and the advance
// stops on its way at each sleeping AP's wake-up time and at each time a stop asks for, where the
// listeners see the clock. It ends at its own end even when a listener advanced the clock further
// meanwhile (an interrupt handler that stalls inside a stall does not lengthen it beyond that).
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
  const size_t self = pacing_ != nullptr ? current_() : SIZE_MAX;
  if (pacing_ != nullptr) {
    pacing_->BeginAdvance(self);
    pacing_->SettleAll(self);
  }
  const uint64_t start = now_ns_.load();
  const uint64_t end = ns > UINT64_MAX - start ? UINT64_MAX : start + ns;
  do {
    now_ns_.fetch_add(StepTowards(now_ns_.load(), end));
    if (pacing_ != nullptr) {
      pacing_->WakeDue(now_ns_.load(), self);
    }
    NotifyListeners();
  } while (now_ns_.load() < end);
  if (pacing_ != nullptr) {
    pacing_->EndAdvance(self);
  }
}

uint64_t VirtualClock::StepTowards(uint64_t now, uint64_t end) {
  uint64_t step = end > now ? end - now : 0;
  auto stop_before = [&](std::optional<uint64_t> at) {
    if (at && *at > now && *at - now < step) {
      step = *at - now;
    }
  };
  if (pacing_ != nullptr) {
    stop_before(pacing_->NextWake());
  }
  std::vector<std::function<std::optional<uint64_t>(uint64_t)>> stops;
  {
    std::lock_guard lock(listeners_mutex_);
    stops = stops_;
  }
  for (const auto& next_stop : stops) {
    stop_before(next_stop(now));
  }
  return step;
}

void VirtualClock::SetPacing(ApPacing* pacing, std::function<size_t()> current) {
  pacing_ = pacing;
  current_ = std::move(current);
}

void VirtualClock::NotifyListeners() {
  const uint64_t now = now_ns_.load();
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

void VirtualClock::StopAt(std::function<std::optional<uint64_t>(uint64_t now_ns)> next_stop) {
  std::lock_guard lock(listeners_mutex_);
  stops_.push_back(std::move(next_stop));
}

} // namespace sim
