// Pending and late interrupts, per processor.
#include "sim/report/interrupt_report.h"

#include <sstream>

#include "sim/scenario/interrupt_action.h"

namespace sim {

using nlohmann::json;

// Lists maskable interrupts still pending on each processor and those recorded as arriving late,
// and renders both lists as text. The pending list is read from the machine as it stands at the
// call, and a processor with nothing pending gets no entry; the late list comes from the session's
// own log and keeps its order. The renderer works from the report's "pending_interrupts" and
// "late_interrupts" keys.
json PendingInterruptsJson(Session& session) {
  json list = json::array();
  Machine& machine = session.machine();
  for (size_t k = 0; k < machine.processor_count(); ++k) {
    const Processor& cpu = machine.processor(k);
    std::vector<std::string> names = cpu.pending_interrupts.Names();
    if (!names.empty()) {
      list.push_back(
          {{"processor", k}, {"interrupt_flag", cpu.interrupt_flag}, {"pending", names}});
    }
  }
  return list;
}

json LateInterruptsJson(const Session& session) {
  json list = json::array();
  for (const LateInterrupt& late : session.late_interrupts->entries()) {
    list.push_back(
        {{"processor", late.processor}, {"vector", late.vector}, {"outcome", late.outcome}});
  }
  return list;
}

std::string RenderInterruptsText(const json& report) {
  std::ostringstream out;
  // A missing list and an empty one are treated alike: the heading is left out, so a report with
  // neither list filled gives an empty string. Testing for the key first matters because the
  // report is const and indexing an absent key is not allowed.
  if (report.contains("late_interrupts") && !report["late_interrupts"].empty()) {
    out << "\nInterrupts taken once the interrupt flag was set:\n";
    for (const json& late : report["late_interrupts"]) {
      out << "  cpu " << late["processor"] << "  vector " << late["vector"] << "  "
          << late["outcome"].get<std::string>() << "\n";
    }
  }
  if (report.contains("pending_interrupts") && !report["pending_interrupts"].empty()) {
    out << "\nInterrupts still waiting for the interrupt flag:\n";
    for (const json& cpu : report["pending_interrupts"]) {
      out << "  cpu " << cpu["processor"] << " (interrupt flag "
          << (cpu["interrupt_flag"].get<bool>() ? "set" : "clear") << "):";
      for (const json& name : cpu["pending"]) {
        out << "  " << name.get<std::string>();
      }
      out << "\n";
    }
  }
  return out.str();
}

} // namespace sim
