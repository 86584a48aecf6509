// The maskable interrupts a processor holds until its interrupt flag lets them in.
#include "sim/machine/pending_interrupts.h"

#include <algorithm>

#include "sim/machine/local_apic.h"
#include "sim/machine/machine.h"

namespace sim {

bool PendingInterrupts::Request(MaskableInterrupt interrupt) {
  std::lock_guard lock(mutex_);
  for (const MaskableInterrupt& pending : pending_) {
    if (pending.name == interrupt.name) {
      return false;
    }
  }
  pending_.push_back(std::move(interrupt));
  return true;
}

bool PendingInterrupts::TakeNext(MaskableInterrupt* interrupt, bool apic_enabled) {
  std::lock_guard lock(mutex_);
  auto highest = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const bool takeable = apic_enabled || !it->needs_software_enabled_apic;
    if (takeable && (highest == pending_.end() || it->priority > highest->priority)) {
      highest = it;
    }
  }
  if (highest == pending_.end()) {
    return false;
  }
  *interrupt = std::move(*highest);
  pending_.erase(highest);
  return true;
}

std::vector<std::string> PendingInterrupts::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<const MaskableInterrupt*> order;
  for (const MaskableInterrupt& pending : pending_) {
    order.push_back(&pending);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->priority > b->priority; });
  std::vector<std::string> names;
  for (const MaskableInterrupt* pending : order) {
    names.push_back(pending->name);
  }
  return names;
}

void PendingInterrupts::Remove(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const MaskableInterrupt& pending) { return pending.name == name; });
}

void PendingInterrupts::Clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

void TakePendingInterrupts(Processor& cpu) {
  if (Machine::Current() != &cpu) {
    return;
  }
  MaskableInterrupt next;
  // Each one is taken as an interrupt gate takes it: the flag is clear inside, and set again on the
  // way out, where the next one comes in.
  while (cpu.interrupt_flag && !cpu.stopped.load() &&
         cpu.pending_interrupts.TakeNext(&next, ApicSoftwareEnabled(cpu))) {
    next.take();
  }
}

} // namespace sim
