// Building the report from the session, the firmware's records and the driver's globals.
#include "sim/report/report.h"

#include <sstream>

#include "driver/uefi/guids.h"
#include "sim/report/action_report.h"
#include "sim/report/data_hub_report.h"
#include "sim/report/event_report.h"
#include "sim/report/exception_report.h"
#include "driver/features/features.h"
#include "sim/report/feature_report.h"
#include "sim/report/handoff_report.h"
#include "sim/report/interrupt_report.h"
#include "sim/report/mp_report.h"
#include "sim/report/mtrr_report.h"
#include "sim/report/names.h"
#include "sim/report/platform_info_report.h"
#include "sim/report/processor_report.h"
#include "sim/report/s3_report.h"
#include "sim/report/summary_report.h"

namespace sim {

using nlohmann::json;

namespace {

// Builds one JSON object from the session, the firmware's recorded data and the driver's globals,
// and renders the text report from that object. BuildReport fills it section by section, and the
// order matters: ProcessorsJson may still run driver code on the simulated machine, so status
// codes are read before it, problems and events after it. The summary comes last because it is
// computed from the sections already stored. RenderTextReport and ReportFailed take the finished
// object and no session, so what they need must have been put into the JSON first.
json StatusCodesJson(const Firmware& firmware) {
  json list = json::array();
  for (const RecordedStatusCode& code : firmware.status_codes) {
    list.push_back({{"type", code.type},
                    {"value", code.value},
                    {"instance", code.instance},
                    {"type_name", StatusCodeTypeName(code.type)},
                    {"value_name", StatusCodeValueName(code.type, code.value)},
                    {"processor", code.processor},
                    {"data_size", code.data.size()}});
  }
  return list;
}

json ActionsJson(const Session& session) {
  json list = json::array();
  for (const ActionResult& result : session.action_results) {
    json entry = {{"do", result.action},
                  {"status", result.status},
                  {"status_name", StatusName(result.status)},
                  {"detail", result.detail}};
    // The outcome is an optional callable that runs here, while the report is built. update()
    // merges its keys into the entry and replaces a base key of the same name, so an outcome that
    // returned "detail" would override the one set above.
    if (result.outcome) {
      entry.update(result.outcome());
    }
    list.push_back(entry);
  }
  return list;
}

} // namespace

// The source is inferred from what the boot did, as no field holds it. A successful read of the
// variable wins even when the scenario also supplies a HOB; a failed read does not count and falls
// through to the HOB test.
std::string PlatformCpuInfoSource(Session& session) {
  for (const VariableRead& read : session.firmware().variable_reads) {
    if (read.key == VariableKey(EFI_GLOBAL_VARIABLE, "PlatformCpuInfo") &&
        !EFI_ERROR(read.status)) {
      return "variable";
    }
  }
  const std::vector<uint8_t>& hob = session.scenario().firmware.hob_platform_cpu_info;
  // Both conditions are needed: the scenario must give the HOB some bytes and must also have a HOB
  // list to carry it.
  if (!hob.empty() && session.scenario().firmware.hob_list) {
    return "hob";
  }
  return "none";
}

json BuildReport(Session& session) {
  json report;
  report["entry_status"] = session.entry_status;
  report["entry_status_name"] = StatusName(session.entry_status);
  report["platform_cpu_info"] = {{"source", PlatformCpuInfoSource(session)},
                                 {"fields", PlatformCpuInfoFieldsJson()},
                                 {"meanings", PlatformCpuInfoMeaningsJson()}};
  report["status_codes"] = StatusCodesJson(session.firmware());
  report["actions"] = ActionsJson(session);
  report["exceptions"] = ExceptionReportsJson(session.firmware());
  report["stopped_processors"] = StoppedProcessorsJson(session);
  report["pending_interrupts"] = PendingInterruptsJson(session);
  report["late_interrupts"] = LateInterruptsJson(session);
  report["microcode_patches"] = MicrocodePatchesJson();
  report["microcode_status_codes"] = MicrocodeStatusCodesJson(session.firmware());
  // This has to precede AddFeatureRegisters, which extends the processor entries in place.
  report["processors"] = ProcessorsJson(session);
  AddFeatureRegisters(report["processors"], session);
  report["mp"] = MpJson();
  report["mtrrs"] = MtrrsJson(session);
  report["gcd_map"] = GcdMapJson(session.firmware());
  // The whole "s3" object is assigned here, so the two MSR table keys must be added afterwards;
  // set earlier, they would be overwritten.
  report["s3"] = S3Json(session);
  report["s3"]["msr_table"] = S3MsrTableJson();
  report["s3"]["msr_table_lost"] = S3MsrTableLostJson();
  report["machine_check_status_codes"] = MachineCheckStatusCodesJson(session.firmware());
  report["machine_check_banks_not_kept"] = MachineCheckRecordsDropped;
  json handoff = HandOffJson(session);
  // Without a hand-off the key is left out entirely instead of being stored as null.
  if (!handoff.is_null()) {
    report["handoff"] = handoff;
  }
  report["data_hub"] = DataHubJson(session.firmware());
  // Machine hazards come first, then session errors, in one flat list of strings. Collecting them
  // after the sections lets hazards raised while those were being built appear as well.
  json problems = json::array();
  for (const std::string& hazard : session.machine().hazards()) {
    problems.push_back(hazard);
  }
  for (const std::string& error : session.errors) {
    problems.push_back(error);
  }
  report["problems"] = problems;
  report["events"] = EventsJson(session);
  // SummaryJson reads the report as filled so far, so a section it draws on must be stored above
  // this statement.
  report["summary"] =
      SummaryJson(report, session.machine().hazards().size(), session.machine().processor_count());
  return report;
}

bool ReportFailed(const json& report) {
  // EFI_ERROR is true for statuses with the top bit set, so a warning status does not fail the
  // run. A single problem does, even when the driver entry returned success.
  return EFI_ERROR(report["entry_status"].get<uint64_t>()) || !report["problems"].empty();
}

namespace {

// Where the simulator's hazards happened, and where to see them drawn.
std::string HazardPointer(const json& report, const TextReportOptions& options) {
  // Counts the hazard events and keeps a pointer to the first in list order; the pointer refers
  // into the caller's report, so nothing is copied. With no such event, for example when the
  // problems are all session errors, the result is an empty string and the caller prints nothing
  // extra.
  size_t hazards = 0;
  const json* first = nullptr;
  for (const json& event : report["events"]) {
    if (event["kind"] == "hazard") {
      first = first == nullptr ? &event : first;
      hazards++;
    }
  }
  if (first == nullptr) {
    return "";
  }
  std::string where = "the first at " + FormatMicroseconds((*first)["t_us"].get<double>()) +
                      ((*first)["cpu"].is_null() ? std::string(" on the machine")
                                                 : " on cpu " + (*first)["cpu"].dump());
  if (!options.timeline_path.empty()) {
    return "  The timeline " + options.timeline_path + " marks the " + std::to_string(hazards) +
           " hazard(s) in red, " + where + ".\n";
  }
  return "  " + std::to_string(hazards) + " hazard(s), " + where +
         ": --timeline FILE.svg draws where they happened, --events lists what led to them.\n";
}

} // namespace

std::string RenderTextReport(const json& report, const TextReportOptions& options) {
  // operator[] on a const json neither inserts nor checks a missing key, which is undefined
  // behaviour. The report passed in must therefore hold the keys that BuildReport sets, and a key
  // read here has to be added there first.
  std::ostringstream out;
  out << RenderSummaryText(report);
  out << "Driver entry returned " << report["entry_status_name"].get<std::string>() << "\n\n";
  out << "Status codes (" << report["status_codes"].size() << "):\n";
  for (const json& code : report["status_codes"]) {
    out << "  " << Hex(code["type"]) << " " << code["type_name"].get<std::string>() << "  "
        << Hex(code["value"]) << " " << code["value_name"].get<std::string>() << "  instance "
        << code["instance"] << "  cpu " << code["processor"];
    if (code["data_size"].get<uint64_t>() != 0) {
      out << "  data " << code["data_size"] << " bytes";
    }
    out << "\n";
  }
  out << RenderPlatformCpuInfoText(report);
  if (!report["actions"].empty()) {
    out << "\nActions:\n";
    for (const json& action : report["actions"]) {
      out << "  " << action["do"].get<std::string>() << ": "
          << action["status_name"].get<std::string>() << " (" << action["detail"].get<std::string>()
          << ")\n";
      out << RenderActionOutcomeText(action);
    }
  }
  out << RenderProcessorsText(report);
  out << RenderMpText(report);
  out << RenderMtrrsText(report);
  out << RenderGcdMapText(report);
  out << RenderS3Text(report);
  out << RenderHandOffText(report);
  out << RenderFeatureText(report);
  out << RenderDataHubText(report);
  out << RenderExceptionsText(report);
  out << RenderInterruptsText(report);
  // The event log is printed on request only, while the JSON holds it regardless, which is what
  // lets HazardPointer search the events even when they are not shown.
  if (options.events) {
    out << RenderEventsText(report);
  }
  if (!report["problems"].empty()) {
    out << "\nPROBLEMS found by the simulator:\n";
    for (const json& problem : report["problems"]) {
      out << "  " << problem.get<std::string>() << "\n";
    }
    out << HazardPointer(report, options);
  }
  return out.str();
}

} // namespace sim
