// The summary that opens the report, in JSON and in text.
#include "sim/report/summary_report.h"

#include <sstream>

namespace sim {

using nlohmann::json;

namespace {

// The hand-off as one word: not asked for, done with the SMM side's verdict, or not done.
json HandOffVerdict(const json& report) {
  // Null keeps the clause out of the text: RenderSummaryText writes a hand-off only when this is
  // not null.
  if (!report.contains("handoff")) {
    return nullptr;
  }
  const json& handoff = report["handoff"];
  std::string verdict = handoff.value("hand_off_done", false) ? "done" : "not done";
  const json smis =
      handoff.contains("smm") ? handoff["smm"].value("smis", json::array()) : json::array();
  // Only the last SMI decides: verdicts of earlier ones are ignored, and a last one without a
  // verdict adds nothing.
  if (!smis.empty() && smis.back().contains("verdict")) {
    verdict += ", SMRAM " + smis.back()["verdict"].get<std::string>();
  }
  return verdict;
}

// The first place a reader should look: what went wrong first, or the MP section when nothing did.
std::string ReadNext(const json& report, const json& summary) {
  // The first match wins, so a run with both a problem and a failed entry names the problem, and
  // of several problems only the first is quoted.
  if (!report["problems"].empty()) {
    return "the simulator found a problem: " + report["problems"][0].get<std::string>();
  }
  if (summary["entry_status_name"] != "EFI_SUCCESS") {
    return "the entry failed: the status codes show the step it stopped at";
  }
  if (!report["exceptions"].empty()) {
    return "an exception was reported: see Exceptions for the processor and its context";
  }
  // The yardstick is the machine's count, not the driver's: with 4 in the machine, 3 counted and 3
  // enabled, the reader is still sent to the MP section.
  if (summary["processors"]["enabled"] != summary["processors"]["machine"]) {
    return "not every processor is enabled: the MP section gives each one's state and cause";
  }
  return "nothing went wrong: the MP section lists each processor";
}

} // namespace

json SummaryJson(const json& report, size_t hazards, size_t machine_processors) {
  json summary;
  summary["entry_status_name"] = report["entry_status_name"];
  const json& mp = report["mp"];
  // A counter absent from the MP section reads as 0, which ReadNext then takes for processors not
  // enabled.
  summary["processors"] = {{"machine", machine_processors},
                           {"counted", mp.value("number_of_cpus", 0)},
                           {"enabled", mp.value("enabled_cpus", 0)}};
  summary["problems"] = report["problems"].size();
  summary["hazards"] = hazards;
  summary["exceptions"] = report["exceptions"].size();
  summary["stopped_processors"] = report["stopped_processors"].size();
  summary["handoff"] = HandOffVerdict(report);
  // Must come after the fields above: ReadNext takes the entry's status and the processor counts
  // from the summary, not from the report.
  summary["read_next"] = ReadNext(report, summary);
  return summary;
}

std::string RenderSummaryText(const json& report) {
  const json& summary = report["summary"];
  const json& processors = summary["processors"];
  std::ostringstream out;
  // Counts are streamed as JSON numbers and print bare; strings go through get, since streaming a
  // JSON string would print its quotes too.
  out << "Summary: entry " << summary["entry_status_name"].get<std::string>() << "; "
      << processors["counted"] << " of " << processors["machine"] << " processors counted, "
      << processors["enabled"] << " enabled; " << summary["problems"] << " problem(s) ("
      << summary["hazards"] << " hazard(s)); " << summary["exceptions"] << " exception(s), "
      << summary["stopped_processors"] << " processor(s) stopped";
  if (!summary["handoff"].is_null()) {
    out << "; hand-off " << summary["handoff"].get<std::string>();
  }
  out << "\nRead next: " << summary["read_next"].get<std::string>() << "\n\n";
  return out.str();
}

} // namespace sim
