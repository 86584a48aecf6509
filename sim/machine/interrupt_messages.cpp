// The interrupt messages of an IPI other than INIT and start-up, as the target processor takes
// them. A fixed or lowest-priority interrupt is a maskable request: held in the target's APIC
// until its interrupt flag is set, then taken through the IDT. An NMI is taken through vector 2
// whatever the flag, waking a halted processor. The simulator has no system-management mode, so
// an SMI is recorded and not taken; the reserved delivery modes are not delivered. A processor
// that waits for a start-up IPI (after RESET or INIT) takes none of them.
#include "sim/machine/interrupt_delivery.h"
#include "sim/machine/local_apic.h"

namespace sim {
namespace {

constexpr uint32_t kModeFixed = 0, kModeLowestPriority = 1, kModeSmi = 2, kModeNmi = 4;
constexpr uint8_t kFirstLegalVector = 16;
constexpr uint8_t kNmiVector = 2;

std::string Name(uint32_t target) {
  return "processor " + std::to_string(target);
}

} // namespace

std::string LocalApicDevice::DeliverInterruptMessage(const Processor& sender, uint32_t target,
                                                     uint32_t mode, uint8_t vector) {
  Processor& cpu = machine_.processor(target);
  const bool own_thread = Machine::Current() == &cpu;
  if (mode == kModeSmi) {
    return "SMI to " + Name(target) + ": system-management mode is not modelled, nothing is taken";
  }
  if (cpu.stopped.load()) {
    return Name(target) + " has stopped and takes nothing";
  }
  ApRunState state;
  {
    std::lock_guard lock(mutex_);
    state = states_[target].run_state;
  }
  if (!machine_.OnMainThread(target) &&
      (state == ApRunState::kReset || state == ApRunState::kWaitForSipi ||
       state == ApRunState::kAnswerPending)) {
    return Name(target) + " waits for a start-up IPI and takes no interrupt";
  }
  if (mode == kModeFixed || mode == kModeLowestPriority) {
    if (vector < kFirstLegalVector) {
      return "vector " + std::to_string(vector) + " is illegal for a fixed interrupt: the APIC " +
             "sends nothing";
    }
    InterruptFrame frame;
    frame.vector = vector;
    bool fresh = cpu.pending_interrupts.Request(
        {"vector " + std::to_string(vector), vector,
         [frame] { DeliverInterrupt(*Machine::Current(), frame); }, true});
    if (own_thread) {
      TakePendingInterrupts(cpu);
    } else if (!machine_.OnMainThread(target) && cpu.interrupt_flag) {
      machine_.Post(target, [] { TakePendingInterrupts(*Machine::Current()); });
    }
    if (!fresh) {
      return Name(target) + " holds vector " + std::to_string(vector) + " already";
    }
    if (!ApicSoftwareEnabled(cpu)) {
      return Name(target) + " holds vector " + std::to_string(vector) +
             ": its local APIC is software-disabled";
    }
    return cpu.interrupt_flag
               ? Name(target) + " takes vector " + std::to_string(vector) + " through its IDT"
               : Name(target) + " holds vector " + std::to_string(vector) +
                     " until it sets its interrupt flag";
  }
  if (mode == kModeNmi) {
    InterruptFrame frame;
    frame.vector = kNmiVector;
    if (own_thread) {
      DeliverInterrupt(cpu, frame);
    } else if (machine_.OnMainThread(target)) {
      return "an NMI from " + Name(sender.index()) + " to the BSP's code is not modelled";
    } else {
      machine_.Post(target, [frame] { DeliverInterrupt(*Machine::Current(), frame); });
    }
    return Name(target) + " takes the NMI through vector 2 once it halts or waits";
  }
  return "delivery mode " + std::to_string(mode) + " is reserved: nothing is delivered";
}

} // namespace sim
