// Rendering an action's procedure runs, failed processors and wait event.
#include "sim/report/action_report.h"

#include <sstream>

namespace sim {
namespace {

std::string MicrosecondsText(const nlohmann::json& value) {
  std::ostringstream out;
  out << value.get<double>() << " us";
  return out.str();
}

} // namespace

std::string RenderActionOutcomeText(const nlohmann::json& action) {
  std::ostringstream out;
  if (action.contains("runs")) {
    out << "    ran on:";
    if (action["runs"].empty()) {
      out << " none";
    }
    for (const nlohmann::json& run : action["runs"]) {
      out << " " << run["processor"].get<uint64_t>() << " (from "
          << MicrosecondsText(run["start_us"]) << ", "
          << (run["end_us"].is_null() ? "not returned" : "to " + MicrosecondsText(run["end_us"]))
          << ")";
    }
    out << "\n";
  }
  if (action.contains("failed_cpu_list") && !action["failed_cpu_list"].empty()) {
    out << "    did not take part:";
    for (const nlohmann::json& number : action["failed_cpu_list"]) {
      out << " " << number.get<uint64_t>();
    }
    out << "\n";
  }
  if (action.contains("wait_event") && !action["wait_event"].is_null()) {
    const nlohmann::json& wait = action["wait_event"];
    out << "    wait event: "
        << (wait["signalled"].get<bool>()
                ? "signalled at " + MicrosecondsText(wait["signalled_at_us"])
                : std::string("not signalled"))
        << "\n";
  }
  return out.str();
}

} // namespace sim
