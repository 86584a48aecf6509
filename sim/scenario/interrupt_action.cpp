// Raising an interrupt or exception on a processor from the scenario's timeline.
#include "sim/scenario/interrupt_action.h"

#include "sim/machine/interrupt_delivery.h"
#include "sim/report/exception_report.h"
#include "sim/report/names.h"

namespace sim {
namespace {

constexpr const char* kName = "interrupt";
// The interrupt flag holds back external interrupts from this vector on: 31 comes in at once, 32
// may have to wait.
constexpr uint64_t kFirstExternalVector = 32;

std::string Where(size_t cpu, uint64_t vector) {
  return "vector " + std::to_string(vector) + " on processor " + std::to_string(cpu);
}

// A gate the processor could not use has the fault it raised delivered in the vector's place.
std::string Outcome(const InterruptResult& result, uint8_t raised) {
  std::string instead;
  // An undelivered interrupt has no vector to compare. When vector 64 was raised and 13 delivered,
  // the text starts with "its gate raised vector 13"; when the two agree the prefix stays empty.
  if (result.outcome != InterruptOutcome::kNotDelivered && result.delivered_vector != raised) {
    instead = "its gate raised vector " + std::to_string(result.delivered_vector) + " (" +
              ExceptionVectorName(result.delivered_vector) + ") instead; ";
  }
  switch (result.outcome) {
  case InterruptOutcome::kReturned:
    return instead + "the handler returned; execution resumes at RIP " + Hex(result.context.Rip);
  case InterruptOutcome::kNoHandler:
    return instead + "no handler is registered: returned at once";
  case InterruptOutcome::kNotDelivered:
    break;
  }
  return "not delivered (see the problems)";
}

// The request a processor holds while its interrupt flag keeps the interrupt out.
MaskableInterrupt HeldInterrupt(size_t cpu, const InterruptFrame& frame,
                                const std::shared_ptr<LateInterruptLog>& late) {
  // Captured by value, because the request can run long after the action has returned and its
  // locals are gone; the shared pointer keeps the log alive until then. The entry is made before
  // delivery, and its outcome is replaced when delivery returns.
  return {"vector " + std::to_string(frame.vector), frame.vector, [cpu, frame, late] {
            size_t entry = late->Taken(cpu, frame.vector);
            InterruptResult result = DeliverInterrupt(*Machine::Current(), frame);
            late->SetOutcome(entry, Outcome(result, frame.vector));
          }};
}

} // namespace

size_t LateInterruptLog::Taken(size_t processor, uint8_t vector) {
  std::lock_guard lock(mutex_);
  // This text stands as the final outcome unless SetOutcome replaces it, which does not happen
  // when the handler stops the processor.
  entries_.push_back({processor, vector, "the processor stopped in the handler"});
  // Entries are appended and not removed, so the index stays valid for SetOutcome even when other
  // processors add theirs in between.
  return entries_.size() - 1;
}

void LateInterruptLog::SetOutcome(size_t entry, const std::string& outcome) {
  std::lock_guard lock(mutex_);
  entries_.at(entry).outcome = outcome;
}

std::vector<LateInterrupt> LateInterruptLog::entries() const {
  std::lock_guard lock(mutex_);
  // Copied under the lock, so the caller can walk the list while processors go on writing to the
  // log.
  return entries_;
}

ActionResult RaiseInterruptAction(Machine& machine, const nlohmann::json& action,
                                  const std::shared_ptr<LateInterruptLog>& late) {
  uint64_t cpu = NumberMember(action, "", "cpu", 0);
  uint64_t vector = NumberMember(action, "", "vector", 0);
  // Checked at full width before the vector is narrowed to 8 bits, where 256 would turn into 0.
  if (cpu >= machine.processor_count() || vector > 255) {
    return {kName, EFI_INVALID_PARAMETER,
            "no processor " + std::to_string(cpu) + " or no vector " + std::to_string(vector)};
  }
  const std::string kind = StringMember(action, "", "kind", "external");
  if (kind != "external" && kind != "software") {
    return {kName, EFI_INVALID_PARAMETER,
            "interrupt.kind is " + nlohmann::json(kind).dump() + ": \"external\" or \"software\""};
  }
  if (machine.processor(cpu).stopped.load()) {
    return {kName, EFI_NOT_READY, "processor " + std::to_string(cpu) + " has stopped"};
  }
  InterruptFrame frame;
  frame.vector = static_cast<uint8_t>(vector);
  frame.error_code = NumberMember(action, "", "error_code", 0);
  frame.rip = NumberMember(action, "", "rip", 0);
  frame.software = kind == "software";
  // A software INT n is not maskable whatever its vector, and neither is an external one below 32.
  const bool maskable = kind == "external" && vector >= kFirstExternalVector;

  InterruptResult result;
  // Stays false both when the interrupt is held and when the handler stops the processor, so held
  // has to be tested first below.
  bool returned = false;
  bool held = false, held_already = false;
  // Decided on the processor's own thread, where its interrupt flag changes.
  auto deliver = [&] {
    Processor& self = *Machine::Current();
    if (maskable && !self.interrupt_flag) {
      held = true;
      // Request returns false when the same vector is waiting already. The second request then
      // adds nothing, and the handler will run once for both.
      held_already = !self.pending_interrupts.Request(HeldInterrupt(cpu, frame, late));
      return;
    }
    result = DeliverInterrupt(self, frame);
    // Not reached when the processor stops in the handler, and that is how the action learns of
    // the stop.
    returned = true;
  };
  // The BSP's code runs on this thread, whichever processor holds the role: there the interrupt is
  // delivered inline, and BspStopped passes through to the session.
  machine.RunAs(cpu, deliver);
  if (held) {
    return {kName, EFI_NOT_READY,
            Where(cpu, vector) + (held_already ? ": pending already (the two are one)"
                                               : ": pending until the processor sets its "
                                                 "interrupt flag")};
  }
  if (!returned) {
    return {kName, EFI_SUCCESS,
            Where(cpu, vector) + ": the processor stopped in the exception handler"};
  }
  // A vector without a registered handler still counts as success, since the interrupt itself was
  // delivered.
  EFI_STATUS status =
      result.outcome == InterruptOutcome::kNotDelivered ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  return {kName, status, Where(cpu, vector) + ": " + Outcome(result, frame.vector)};
}

} // namespace sim
