// How the application processors keep step with the one virtual clock. Work an AP does without
// waiting takes no virtual time: before the clock moves on, and before an INIT reaches an AP, the
// APs are let run until each is halted, asleep until a virtual time, advancing the clock itself,
// or spinning in a pause loop (waiting for another processor). A procedure that the simulator runs
// on an AP spends virtual time by sleeping; the clock stops at each sleeper's wake-up time on its
// way, so that the AP acts at exactly that time. What the BSP observes of the APs therefore does
// not depend on how the host schedules their threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

// Thrown on an AP's thread out of a sleep that an INIT ended: what the AP ran is abandoned, as
// INIT abandons it on hardware. The start-up IPI's runner catches it.
struct ApResetByInit {};

class ApPacing {
public:
  static constexpr uint64_t kNever = ~0ull;

  // halted(k) tells whether processor k's thread has nothing to run (true for the processor on
  // the main thread, which is the caller or waits for it); report(what, k) records a hazard of
  // processor k.
  ApPacing(size_t processor_count, std::function<bool(size_t)> halted,
           std::function<void(const std::string&, size_t)> report);

  // On processor k's own thread: sleeps until the clock, read by now(), reaches wake_ns (kNever:
  // until power-off). Returns false when power-off ended the sleep; throws ApResetByInit when
  // Reset ended it.
  bool Sleep(size_t k, uint64_t wake_ns, const std::function<uint64_t()>& now);
  // Ends processor k's sleep by an INIT; false when it does not sleep.
  bool Reset(size_t k);
  // Every PauseCpu of processor k.
  void NotePause(size_t k);
  // Around an advance of the clock by processor k (SIZE_MAX: by a thread that is no processor).
  void BeginAdvance(size_t k);
  void EndAdvance(size_t k);

  // Waits until processor k, or every AP other than `self`, has settled (see above).
  void Settle(size_t k);
  void SettleAll(size_t self);
  // The same for an AP `self` that waits for a spin lock in its turn (lock_turns.h).
  void SettleAllForLock(size_t self);
  // What SettleAll asks of the APs' turns at spin locks (lock_turns.h): an AP that spins for a
  // lock it may take now, or was given its turn during a pass, is not settled. Set before the APs
  // run.
  struct LockTurnsView {
    std::function<bool()> pending;     // some AP may take its lock now
    std::function<uint64_t()> granted; // how many turns were given so far
  };
  void SetLockTurns(const LockTurnsView* turns);
  // Called as every settling of the others begins (Settle, SettleAll): the wake-ups the main
  // thread has sent start then (Machine::PostWakeUp), before anything waits for them.
  void SetBeforeSettling(std::function<void()> start_wake_ups);

  // Processor k's wake-up time while it sleeps (kNever: until power-off), nothing otherwise.
  std::optional<uint64_t> WakeOf(size_t k);
  // The earliest wake-up time of a sleeping AP.
  std::optional<uint64_t> NextWake();
  // Wakes every sleeper whose time has come, and waits until they have settled again.
  void WakeDue(uint64_t now_ns, size_t self);

  // Ends every sleep; later sleeps return at once.
  void PowerOff();
  bool powered_off();

private:
  bool SettlePass(size_t self, bool for_lock);
  // Halted, sleeping in virtual time, or advancing the clock itself.
  bool Quiet(size_t k);

  struct Lane {
    std::atomic<uint64_t> pauses{0};
    std::atomic<bool> sleeping{false};
    bool reset = false; // guarded by mutex_
    std::atomic<int> advancing{0};
    std::atomic<bool> settling{false}; // in SettleAllForLock
    uint64_t wake_ns = 0;              // guarded by mutex_
  };

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::function<bool(size_t)> halted_;
  std::function<void(const std::string&, size_t)> report_;
  const LockTurnsView* turns_ = nullptr;
  std::function<void()> start_wake_ups_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool powered_off_ = false;
};

} // namespace sim
