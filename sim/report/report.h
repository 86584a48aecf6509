// What a boot left behind, as one JSON document, and its readable rendering. The JSON is the one
// model of the report; the text is drawn from it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// What the text report adds to its usual sections: the event log, and where the timeline picture
// was written (the problems section points at it).
struct TextReportOptions {
  bool events = false;
  std::string timeline_path;
};

nlohmann::json BuildReport(Session& session);
std::string RenderTextReport(const nlohmann::json& report, const TextReportOptions& options = {});

// True when the boot failed or the simulator found a fault: the command then exits non-zero.
bool ReportFailed(const nlohmann::json& report);

// Where the driver's PlatformCpuInfo came from: "variable", "hob" or "none".
std::string PlatformCpuInfoSource(Session& session);

} // namespace sim
