// Taking contended spin locks in a fixed order of processors.
#include "sim/machine/lock_turns.h"

#include "sim/machine/machine.h"

namespace sim {

LockTurns::LockTurns(Machine& machine) : machine_(machine) {
  view_.pending = [this] { return TurnPending(); };
  view_.granted = [this] { return granted_.load(); };
}

// Whether k must wait is known once every AP asking at this instant has asked: none takes the
// lock while another is still asking, so the answer does not depend on which thread ran first.
bool LockTurns::Ask(size_t k, volatile SPIN_LOCK* lock) {
  {
    std::lock_guard guard(mutex_);
    Turns& turns = locks_[lock];
    turns.waiting.insert(k);
    turns.asking.insert(k);
  }
  machine_.pacing().SettleAllForLock(k);
  std::lock_guard guard(mutex_);
  Turns& turns = locks_.at(lock);
  turns.asking.erase(k);
  return *turns.waiting.begin() != k || __atomic_load_n(lock, __ATOMIC_ACQUIRE) != 0;
}

// A waiter spins as the driver's lock code would until the turn looks like its own; then the other
// APs settle once more, so that one that asks at this instant after all is counted before k goes.
void LockTurns::WaitForTurn(size_t k, volatile SPIN_LOCK* lock) {
  for (;;) {
    if (MayTake(k, lock)) {
      machine_.pacing().SettleAllForLock(k);
      if (MayTake(k, lock)) {
        granted_.fetch_add(1); // k runs on from here: a settling pass under way must see it
        return;
      }
    }
    PauseCpu();
  }
}

void LockTurns::Taken(size_t k, volatile SPIN_LOCK* lock) {
  std::lock_guard guard(mutex_);
  auto entry = locks_.find(lock);
  if (entry == locks_.end()) {
    return;
  }
  entry->second.waiting.erase(k);
  if (entry->second.waiting.empty()) {
    locks_.erase(entry);
  }
}

bool LockTurns::Free(const Turns& turns, volatile SPIN_LOCK* lock) {
  return turns.asking.empty() && __atomic_load_n(lock, __ATOMIC_ACQUIRE) == 0;
}

bool LockTurns::MayTake(size_t k, volatile SPIN_LOCK* lock) {
  std::lock_guard guard(mutex_);
  const Turns& turns = locks_.at(lock);
  return *turns.waiting.begin() == k && turns.asking.empty();
}

bool LockTurns::TurnPending() {
  std::lock_guard guard(mutex_);
  for (const auto& [lock, turns] : locks_) {
    if (!turns.waiting.empty() && Free(turns, lock)) {
      return true;
    }
  }
  return false;
}

} // namespace sim
