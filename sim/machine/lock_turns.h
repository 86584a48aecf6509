// Who takes a contended spin lock next. APs that ask for one lock at the same virtual instant
// would otherwise take it in the order the host schedules their threads, and two runs of one
// scenario would differ. An AP that asks for a lock lets every other AP do what it does at this
// instant first (each settles: halts, sleeps, or spins, as one waiting for a lock does); then of
// the APs waiting for the lock only the one with the lowest index goes on into the driver's lock
// code, once no AP is still asking. The processor on the main thread takes locks without a turn: an
// AP's settling counts it as settled whenever it looks.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <set>

#include "driver/arch/primitives.h"
#include "sim/machine/ap_pacing.h"

namespace sim {

class Machine;

class LockTurns {
public:
  explicit LockTurns(Machine& machine);

  // On AP k's thread, as it asks for the lock: once the other APs have settled, whether k must
  // wait (the lock is held, or an AP before k in turn waits for it).
  bool Ask(size_t k, volatile SPIN_LOCK* lock);
  // Then: waits until it is k's turn to take the lock (the driver's lock code then waits for the
  // lock to be free, as it does on a board).
  void WaitForTurn(size_t k, volatile SPIN_LOCK* lock);
  // Once AP k holds the lock: the next waiting AP has its turn when the lock is free again.
  void Taken(size_t k, volatile SPIN_LOCK* lock);
  // True while some waiting AP may take its lock now.
  bool TurnPending();
  // For ApPacing::SetLockTurns.
  const ApPacing::LockTurnsView& view() const { return view_; }

private:
  struct Turns {
    std::set<size_t> waiting; // by index: the first has the turn
    std::set<size_t> asking;  // still inside Ask
  };

  // k has the turn and nobody is still asking.
  bool MayTake(size_t k, volatile SPIN_LOCK* lock);
  static bool Free(const Turns& turns, volatile SPIN_LOCK* lock);

  Machine& machine_;
  std::mutex mutex_;
  std::map<volatile SPIN_LOCK*, Turns> locks_;
  std::atomic<uint64_t> granted_{0};
  ApPacing::LockTurnsView view_;
};

} // namespace sim
