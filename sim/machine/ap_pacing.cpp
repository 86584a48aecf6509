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
                   std::function<void(const std::string&)> report)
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
  return !powered_off_;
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
  Lane& lane = *lanes_[k];
  const uint64_t seen = lane.pauses.load();
  const auto start = std::chrono::steady_clock::now();
  while (!halted_(k) && !lane.sleeping.load() && lane.advancing.load() == 0 &&
         lane.pauses.load() < seen + kSpinningPauses) {
    if (std::chrono::steady_clock::now() - start > kSettleLimit) {
      report_("processor " + std::to_string(k) +
              " neither halts nor waits: it runs driver code without end");
      return;
    }
    std::this_thread::yield();
  }
}

void ApPacing::SettleAll(size_t self) {
  for (size_t k = 0; k < lanes_.size(); ++k) {
    if (k != self) {
      Settle(k);
    }
  }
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

} // namespace sim
