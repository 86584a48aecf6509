// Keeping the APs in step with the virtual clock.
#include "sim/machine/ap_pacing.h"

#include <chrono>
#include <string>
#include <thread>

namespace sim {
namespace {

// An AP that neither halts nor waits in this much host time runs without end: it is reported and
// no longer waited for.
constexpr auto kSettleLimit = std::chrono::seconds(20);
// Pauses seen while watching that make an AP a spinner.
constexpr uint64_t kSpinningPauses = 2;

} // namespace

ApPacing::ApPacing(size_t processor_count, std::function<bool(size_t)> halted,
                   std::function<void(const std::string&, size_t)> report)
    : halted_(std::move(halted)), report_(std::move(report)) {
  for (size_t k = 0; k < processor_count; ++k) {
    lanes_.push_back(std::make_unique<Lane>());
  }
}

bool ApPacing::Sleep(size_t k, uint64_t wake_ns, const std::function<uint64_t()>& now) {
  Lane& lane = *lanes_.at(k);
  std::unique_lock lock(mutex_);
  if (powered_off_) {
    return false;
  }
  if (wake_ns != kNever && now() >= wake_ns) {
    return true;
  }
  lane.wake_ns = wake_ns;
  lane.sleeping.store(true);
  woken_.wait(lock, [&] { return !lane.sleeping.load() || powered_off_; });
  lane.sleeping.store(false);
  if (lane.reset && !powered_off_) {
    lane.reset = false;
    throw ApResetByInit{};
  }
  return !powered_off_;
}

bool ApPacing::Reset(size_t k) {
  {
    std::lock_guard lock(mutex_);
    Lane& lane = *lanes_.at(k);
    if (!lane.sleeping.load() || powered_off_) {
      return false;
    }
    lane.reset = true;
    lane.sleeping.store(false);
  }
  woken_.notify_all();
  return true;
}

void ApPacing::NotePause(size_t k) {
  if (k < lanes_.size()) {
    lanes_[k]->pauses.fetch_add(1);
  }
}

void ApPacing::BeginAdvance(size_t k) {
  if (k < lanes_.size()) {
    lanes_[k]->advancing.fetch_add(1);
  }
}

void ApPacing::EndAdvance(size_t k) {
  if (k < lanes_.size()) {
    lanes_[k]->advancing.fetch_sub(1);
  }
}

void ApPacing::Settle(size_t k) {
  if (k >= lanes_.size()) {
    return;
  }
  if (start_wake_ups_) {
    start_wake_ups_();
  }
  Lane& lane = *lanes_[k];
  const uint64_t seen = lane.pauses.load();
  const auto start = std::chrono::steady_clock::now();
  while (!halted_(k) && !lane.sleeping.load() && lane.advancing.load() == 0 &&
         lane.pauses.load() < seen + kSpinningPauses) {
    if (std::chrono::steady_clock::now() - start > kSettleLimit) {
      report_("processor " + std::to_string(k) +
                  " neither halts nor waits: it runs driver code without end",
              k);
      return;
    }
    std::this_thread::yield();
  }
}

// A pass is repeated while an AP finished what it ran during the one before (it halted, went to
// sleep or began to advance the clock): what it finished may have released a processor that was
// counted as settled because it spun, such as the next AP waiting for a lock the finished one
// held. That processor runs now, and time must not move under it before it waits in its turn.
// An AP counted as settled because it spun for a lock runs again once it is given its turn: the
// pass is repeated then too, and while an AP may take its lock at this instant.
void ApPacing::SettleAll(size_t self) {
  if (start_wake_ups_) {
    start_wake_ups_();
  }
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const uint64_t turns_before = turns_ ? turns_->granted() : 0;
    if (SettlePass(self, false)) {
      continue;
    }
    if (!turns_ || powered_off() || std::chrono::steady_clock::now() - start > kSettleLimit) {
      return;
    }
    // Pending turns are looked at before the count of turns given: an AP can be given its turn and
    // take its lock between the two looks, and in this order the lock it took shows in the count
    // instead of passing for a lock held, with no turn due, while that AP runs on.
    if (!turns_->pending() && turns_->granted() == turns_before) {
      return;
    }
    std::this_thread::yield();
  }
}

void ApPacing::SetLockTurns(const LockTurnsView* turns) {
  turns_ = turns;
}

void ApPacing::SetBeforeSettling(std::function<void()> start_wake_ups) {
  start_wake_ups_ = std::move(start_wake_ups);
}

// The caller is an AP that waits for a lock: the others settle as for an advance, and an AP that
// waits for a lock too counts as settled while it watches the others in turn.
void ApPacing::SettleAllForLock(size_t self) {
  Lane* own = self < lanes_.size() ? lanes_[self].get() : nullptr;
  if (own != nullptr) {
    own->settling.store(true);
  }
  while (SettlePass(self, true)) {
  }
  if (own != nullptr) {
    own->settling.store(false);
  }
}

// All APs are watched together: a machine of many spinning APs settles in the time one of them
// takes to pause twice, not in the sum of those times. Returns whether an AP that ran when the pass
// began was found halted, sleeping or advancing by its end.
bool ApPacing::SettlePass(size_t self, bool for_lock) {
  auto quiet = [&](size_t k) { return Quiet(k) || (for_lock && lanes_[k]->settling.load()); };
  std::vector<bool> quiet_at_start(lanes_.size());
  for (size_t k = 0; k < lanes_.size(); ++k) {
    quiet_at_start[k] = quiet(k);
  }
  bool finished = false;
  std::vector<uint64_t> seen(lanes_.size());
  for (size_t k = 0; k < lanes_.size(); ++k) {
    seen[k] = lanes_[k]->pauses.load();
  }
  // The processor on the main thread counts as halted (see halted_), whichever it is.
  std::vector<bool> settled(lanes_.size(), false);
  if (self < lanes_.size()) {
    settled[self] = true;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t remaining = 0;
  do {
    remaining = 0;
    for (size_t k = 0; k < lanes_.size(); ++k) {
      if (settled[k]) {
        continue;
      }
      if (quiet(k)) {
        settled[k] = true;
        finished = finished || !quiet_at_start[k];
      } else if (lanes_[k]->pauses.load() >= seen[k] + kSpinningPauses) {
        settled[k] = true;
      } else {
        remaining++;
      }
    }
    if (remaining != 0 && std::chrono::steady_clock::now() - start > kSettleLimit) {
      for (size_t k = 0; k < lanes_.size(); ++k) {
        if (!settled[k]) {
          report_("processor " + std::to_string(k) +
                      " neither halts nor waits: it runs driver code without end",
                  k);
        }
      }
      return false;
    }
    if (remaining != 0) {
      std::this_thread::yield();
    }
  } while (remaining != 0);
  return finished;
}

bool ApPacing::Quiet(size_t k) {
  const Lane& lane = *lanes_[k];
  return halted_(k) || lane.sleeping.load() || lane.advancing.load() != 0;
}

std::optional<uint64_t> ApPacing::WakeOf(size_t k) {
  std::lock_guard lock(mutex_);
  if (k >= lanes_.size() || !lanes_[k]->sleeping.load()) {
    return std::nullopt;
  }
  return lanes_[k]->wake_ns;
}

std::optional<uint64_t> ApPacing::NextWake() {
  std::lock_guard lock(mutex_);
  std::optional<uint64_t> next;
  for (const auto& lane : lanes_) {
    if (lane->sleeping.load() && lane->wake_ns != kNever && (!next || lane->wake_ns < *next)) {
      next = lane->wake_ns;
    }
  }
  return next;
}

void ApPacing::WakeDue(uint64_t now_ns, size_t self) {
  bool any = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& lane : lanes_) {
      if (lane->sleeping.load() && lane->wake_ns != kNever && lane->wake_ns <= now_ns) {
        lane->sleeping.store(false);
        any = true;
      }
    }
  }
  if (any) {
    woken_.notify_all();
    SettleAll(self);
  }
}

void ApPacing::PowerOff() {
  {
    std::lock_guard lock(mutex_);
    powered_off_ = true;
  }
  woken_.notify_all();
}

bool ApPacing::powered_off() {
  std::lock_guard lock(mutex_);
  return powered_off_;
}

} // namespace sim
