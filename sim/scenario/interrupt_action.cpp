// Raising an interrupt or exception on a processor from the scenario's timeline.
#include "sim/scenario/interrupt_action.h"

#include "sim/machine/interrupt_delivery.h"
#include "sim/report/names.h"

namespace sim {
namespace {

constexpr const char* kName = "interrupt";

std::string Where(size_t cpu, uint64_t vector) {
  return "vector " + std::to_string(vector) + " on processor " + std::to_string(cpu);
}

std::string Outcome(const InterruptResult& result) {
  switch (result.outcome) {
  case InterruptOutcome::kReturned:
    return "the handler returned; execution resumes at RIP " + Hex(result.context.Rip);
  case InterruptOutcome::kNoHandler:
    return "no handler is registered: returned at once";
  case InterruptOutcome::kNotDelivered:
    break;
  }
  return "not delivered (see the problems)";
}

} // namespace

ActionResult RaiseInterruptAction(Machine& machine, const nlohmann::json& action) {
  uint64_t cpu = NumberMember(action, "", "cpu", 0);
  uint64_t vector = NumberMember(action, "", "vector", 0);
  if (cpu >= machine.processor_count() || vector > 255) {
    return {kName, EFI_INVALID_PARAMETER,
            "no processor " + std::to_string(cpu) + " or no vector " + std::to_string(vector)};
  }
  if (machine.processor(cpu).stopped.load()) {
    return {kName, EFI_NOT_READY, "processor " + std::to_string(cpu) + " has stopped"};
  }
  InterruptFrame frame;
  frame.vector = static_cast<uint8_t>(vector);
  frame.error_code = NumberMember(action, "", "error_code", 0);
  frame.rip = NumberMember(action, "", "rip", 0);

  InterruptResult result;
  bool returned = false;
  auto deliver = [&] {
    result = DeliverInterrupt(*Machine::Current(), frame);
    returned = true;
  };
  if (cpu == 0) {
    deliver(); // BspStopped passes through to the session
  } else {
    machine.RunAs(cpu, deliver);
  }
  if (!returned) {
    return {kName, EFI_SUCCESS,
            Where(cpu, vector) + ": the processor stopped in the exception handler"};
  }
  EFI_STATUS status =
      result.outcome == InterruptOutcome::kNotDelivered ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  return {kName, status, Where(cpu, vector) + ": " + Outcome(result)};
}

} // namespace sim
