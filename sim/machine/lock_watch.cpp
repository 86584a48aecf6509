// Watching the driver's lock words. The host build links every call of the driver's spin lock
// through these wrappers (the linker's --wrap, see CMakeLists.txt): the driver's own lock code runs
// unchanged in between, and the simulator learns who asked for MpLock, when it got it and when
// it let go. CpuDataBlock.State changes only under the block's StateLock, so each release of a
// StateLock is where a change of that State shows; the value is read while the lock is still held.
// The watch only observes: it knows the driver's records through mp_observation.h alone.
#include "driver/arch/primitives.h"
#include "sim/machine/lock_turns.h"
#include "sim/machine/machine.h"
#include "sim/machine/mp_observation.h"
#include "sim/machine/processor_thread.h"

namespace sim {
namespace {

// The processor the calling thread is (kNoProcessor for none).
int Caller() {
  Processor* self = Machine::Current();
  return self == nullptr ? kNoProcessor : static_cast<int>(self->index());
}

const char* StateName(uint32_t state) {
  static const char* const names[] = {"idle", "blocked", "ready", "busy", "finished", "disabled"};
  return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

void NoteState(Machine& machine, uint64_t number) {
  const uint32_t state = DriverCpuState(number);
  machine.events().RecordChange(Caller(), "state", number, state,
                                {{"number", number}, {"state", state}, {"name", StateName(state)}});
}

} // namespace
} // namespace sim

extern "C" {

EFIAPI VOID __real_SpinLockAcquire(volatile SPIN_LOCK* Lock);
EFIAPI VOID __real_SpinLockRelease(volatile SPIN_LOCK* Lock);

EFIAPI VOID __wrap_SpinLockAcquire(volatile SPIN_LOCK* Lock) {
  sim::Machine* machine = sim::Machine::Active();
  if (machine == nullptr) {
    __real_SpinLockAcquire(Lock);
    return;
  }
  const bool watched = sim::IsDriverMpLock(Lock);
  const int caller = sim::Caller();
  // An AP takes a lock in its turn (lock_turns.h), then through the driver's own lock code.
  const bool in_turn = sim::ProcessorThread::Calling() != nullptr && caller >= 0;
  const size_t k = static_cast<size_t>(caller);
  const bool held =
      in_turn ? machine->lock_turns().Ask(k, Lock) : __atomic_load_n(Lock, __ATOMIC_RELAXED) != 0;
  if (watched) {
    machine->events().Record(caller, "lock_request", {{"lock", "MpLock"}, {"held", held}});
  }
  if (in_turn) {
    machine->lock_turns().WaitForTurn(k, Lock);
  }
  __real_SpinLockAcquire(Lock);
  if (in_turn) {
    machine->lock_turns().Taken(k, Lock);
  }
  if (watched) {
    machine->events().Record(caller, "lock_taken", {{"lock", "MpLock"}});
  }
}

// The release is recorded before the lock word is cleared, so that it comes before the next
// holder's lock_taken.
EFIAPI VOID __wrap_SpinLockRelease(volatile SPIN_LOCK* Lock) {
  if (sim::Machine* machine = sim::Machine::Active()) {
    if (sim::IsDriverMpLock(Lock)) {
      machine->events().Record(sim::Caller(), "lock_release", {{"lock", "MpLock"}});
    } else if (int64_t number = sim::DriverStateLockOwner(Lock); number >= 0) {
      sim::NoteState(*machine, static_cast<uint64_t>(number));
    }
  }
  __real_SpinLockRelease(Lock);
}
}
