// ExchangeRole of the host build. On hardware each processor takes the other's stack and
// registers and returns from the other's call. Here each host thread keeps its own stack and
// code, and trades the processor it is instead: the processor that entered on one thread goes on
// as the code of the other thread, with the context that code had (GDTR, IDTR, CR0, CR4 and the
// interrupt flag), while CR3, the segment registers, the MSRs and the local APIC stay with the
// processor. No stack moves between threads, so the sanitizers need not be told of any switch.
//
// The handshake on the two blocks is the one the assembly does: lock, State 1 once the context is
// stored, wait for the other's 1, load, State 2, wait for the other's 2. A side with a deadline
// that passes before the other's 1 withdraws its offer (State 3, decided under its own lock with
// one more look at the other's State) and returns as it came; a side that finds the other's
// offer withdrawn does the same.
#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "driver/arch/primitives.h"
#include "driver/mp/exchange_role.h"
#include "driver/mp/shared_field.h"
#include "sim/machine/current_processor.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/machine.h"
#include "sim/machine/processor_thread.h"

namespace sim {
namespace {

// What the exchange moves from one processor to the other. StackPointer of a block names this
// record on the storing thread's stack, which lives until that thread has seen the other's State 2.
struct ExchangedContext {
  Processor* processor;
  uint64_t cr0;
  uint64_t cr4;
  bool interrupt_flag;
};

constexpr uint8_t kLockTaken = 0xFF;

// PAUSE between tries. It touches no field of the processor: at the end of the exchange both
// threads are the same processor for a moment, the one that has taken it on and the one that is
// about to leave it.
void Pause(Machine& machine, size_t k) {
  machine.pacing().NotePause(k);
  machine.ParkIfPoweredOff();
  std::this_thread::yield();
}

void TakeLock(Machine& machine, size_t k, ExchangeInfo* block) {
  while (__atomic_exchange_n(&block->Lock, kLockTaken, __ATOMIC_ACQUIRE) != 0) {
    Pause(machine, k);
  }
}

void ReleaseLock(ExchangeInfo* block) {
  __atomic_store_n(&block->Lock, 0, __ATOMIC_RELEASE);
}

void SetState(Machine& machine, size_t k, ExchangeInfo* block, uint8_t state) {
  TakeLock(machine, k, block);
  __atomic_store_n(&block->State, state, __ATOMIC_RELEASE);
  ReleaseLock(block);
}

uint8_t LockedState(Machine& machine, size_t k, ExchangeInfo* block) {
  TakeLock(machine, k, block);
  const uint8_t seen = __atomic_load_n(&block->State, __ATOMIC_ACQUIRE);
  ReleaseLock(block);
  return seen;
}

// Under the own block's lock: the offer is withdrawn unless the other stored its context after
// all. True when it was withdrawn.
bool Withdraw(Machine& machine, size_t k, ExchangeInfo* own, ExchangeInfo* other) {
  TakeLock(machine, k, own);
  const bool withdrawn = LockedState(machine, k, other) < ExchangeContextStored;
  if (withdrawn) {
    __atomic_store_n(&own->State, ExchangeWithdrawn, __ATOMIC_RELEASE);
  }
  ReleaseLock(own);
  return withdrawn;
}

// A side with a deadline spends time while it waits, as a processor spinning on the time-stamp
// counter does: once the other processors have settled without the other side storing its
// context, the clock moves on by up to a millisecond towards the deadline.
void SpendTimeUntil(Machine& machine, size_t k, ExchangeInfo* other, uint64_t deadline) {
  machine.pacing().SettleAll(k);
  const uint64_t now = machine.clock().Tsc();
  if (LockedState(machine, k, other) != ExchangeNothingStored || now >= deadline) {
    return;
  }
  constexpr uint64_t kStepNs = 1'000'000;
  const unsigned __int128 left_ns =
      static_cast<unsigned __int128>(deadline - now) * 1'000'000'000u / machine.clock().tsc_hz();
  machine.clock().Advance(left_ns < kStepNs ? uint64_t(left_ns) + 1 : kStepNs);
}

// The wait for the other's stored context: false when either side withdrew.
bool WaitForOther(Machine& machine, Processor& self, ExchangeInfo* own, ExchangeInfo* other,
                  uint64_t deadline) {
  for (;;) {
    const uint8_t seen = LockedState(machine, self.index(), other);
    if (seen == ExchangeWithdrawn) {
      return false;
    }
    if (seen >= ExchangeContextStored) {
      return true;
    }
    if (deadline != ~0ull && ReadTsc() >= deadline) {
      if (Withdraw(machine, self.index(), own, other)) {
        return false;
      }
      continue;
    }
    if (deadline != ~0ull) {
      SpendTimeUntil(machine, self.index(), other, deadline);
    }
    Pause(machine, self.index());
  }
}

// The side on the main thread lets virtual time pass while it waits, as a processor spinning on
// a board does: once the APs have done what they do at this instant and the partner has still not
// come, the clock moves on to the next AP's wake-up time, at most a millisecond at a time. A
// partner that answers its start-up IPI late thus arrives, and one that never comes leaves the
// clock running into the run's limit.
bool PassTimeUntilState(Machine& machine, size_t k, ExchangeInfo* block, uint8_t state) {
  constexpr uint64_t kTick = 1'000'000;
  if (ProcessorThread::Calling() != nullptr) {
    return false;
  }
  machine.pacing().SettleAll(k);
  if (LockedState(machine, k, block) >= state) {
    return true;
  }
  const uint64_t now = machine.clock().now_ns();
  std::optional<uint64_t> wake = machine.pacing().NextWake();
  machine.clock().Advance(wake && *wake > now ? std::min(*wake - now, kTick) : kTick);
  return false;
}

// A processor waiting for a partner that no other processor can become would spin for ever: it is
// a hazard, and the waiting processor stops.
void WaitForState(Machine& machine, Processor& self, ExchangeInfo* block, uint8_t state) {
  for (;;) {
    uint8_t seen = LockedState(machine, self.index(), block);
    if (seen >= state) {
      return;
    }
    if (seen == ExchangeNothingStored && machine.OthersIdle(self.index())) {
      TakeLock(machine, self.index(), block);
      seen = __atomic_load_n(&block->State, __ATOMIC_ACQUIRE);
      ReleaseLock(block);
      if (seen == ExchangeNothingStored) {
        machine.ReportHazard("processor " + std::to_string(self.index()) +
                             " waits in ExchangeRole for a processor that never comes");
        machine.StopCurrentProcessor();
      }
    }
    Pause(machine, self.index());
    if (PassTimeUntilState(machine, self.index(), block, state)) {
      return;
    }
  }
}

DescriptorRegister LoadImage(const uint8_t* image) {
  DescriptorRegister value;
  std::memcpy(&value, image, sizeof value);
  return value;
}

} // namespace
} // namespace sim

extern "C" EFIAPI VOID ExchangeRole(ExchangeInfo* Own, ExchangeInfo* Other, UINT64 DeadlineTsc) {
  using namespace sim;
  Machine& machine = *Machine::Active();
  Processor& self = *Machine::Current();
  ExchangedContext mine{&self, self.cr0, self.cr4, self.interrupt_flag};
  std::memcpy(Own->Gdtr, &self.gdtr, sizeof self.gdtr);
  std::memcpy(Own->Idtr, &self.idtr, sizeof self.idtr);
  WriteShared64(&Own->StackPointer, reinterpret_cast<uint64_t>(&mine));
  SetState(machine, self.index(), Own, ExchangeContextStored);
  if (DeadlineTsc == ~0ull) {
    WaitForState(machine, self, Other, ExchangeContextStored);
  }
  if (!WaitForOther(machine, self, Own, Other, DeadlineTsc)) {
    return;
  }

  const ExchangedContext& theirs =
      *reinterpret_cast<const ExchangedContext*>(ReadShared64(&Other->StackPointer));
  Processor& partner = *theirs.processor;
  self.gdtr = LoadImage(Other->Gdtr);
  self.idtr = LoadImage(Other->Idtr);
  self.WriteRegister("cr4", self.cr4, theirs.cr4);
  self.WriteRegister("cr0", self.cr0, theirs.cr0);
  self.interrupt_flag = theirs.interrupt_flag;
  if (self.index() < partner.index()) {
    machine.ExchangeThreads(self.index(), partner.index());
    if (LocalApicDevice* apic = LocalApicDevice::Active()) {
      apic->ExchangeRunStates(self.index(), partner.index());
    }
  }
  SetState(machine, self.index(), Own, ExchangeOtherLoaded);
  WaitForState(machine, self, Other, ExchangeOtherLoaded);
  BindCurrentProcessor(&partner);
}
