// Rendering an action's procedure runs, failed processors and wait event.
#include "sim/report/action_report.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace sim {
namespace {

std::string MicrosecondsText(const nlohmann::json& value) {
  std::ostringstream out;
  out << value.get<double>() << " us";
  return out.str();
}

// Runs of consecutive processors that all returned are drawn as one range, so that a procedure
// handed to every AP of a large machine takes a few words, not a line per processor: the range
// starts when its first run started and ends when its last run returned. The JSON report keeps
// each run.
struct RunRange {
  uint64_t first, last;
  double start_us;
  nlohmann::json end_us; // null: not returned
};

std::vector<RunRange> GroupRuns(const nlohmann::json& runs) {
  std::vector<RunRange> ranges;
  for (const nlohmann::json& run : runs) {
    const uint64_t processor = run["processor"].get<uint64_t>();
    const double start = run["start_us"].get<double>();
    const nlohmann::json& end = run["end_us"];
    RunRange* last = ranges.empty() ? nullptr : &ranges.back();
    if (last != nullptr && !end.is_null() && !last->end_us.is_null() &&
        processor == last->last + 1) {
      last->last = processor;
      last->start_us = std::min(last->start_us, start);
      last->end_us = std::max(last->end_us.get<double>(), end.get<double>());
      continue;
    }
    ranges.push_back({processor, processor, start, end});
  }
  return ranges;
}

} // namespace

std::string RenderActionOutcomeText(const nlohmann::json& action) {
  std::ostringstream out;
  if (action.contains("runs")) {
    out << "    ran on:";
    if (action["runs"].empty()) {
      out << " none";
    }
    for (const RunRange& range : GroupRuns(action["runs"])) {
      out << " " << range.first;
      if (range.last != range.first) {
        out << "-" << range.last;
      }
      out << " (from " << MicrosecondsText(range.start_us) << ", "
          << (range.end_us.is_null() ? "not returned" : "to " + MicrosecondsText(range.end_us))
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
