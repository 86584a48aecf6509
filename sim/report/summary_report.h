// The report's opening lines: the outcome of the run before its details, and where to read on.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

// The summary of a built report (every other section present): the entry's status, the
// processors the machine has, the driver counted and enabled, the problems (hazards among them),
// exceptions and stopped processors, the hand-off's verdict, and the one thing to read next.
nlohmann::json SummaryJson(const nlohmann::json& report, size_t hazards, size_t machine_processors);

std::string RenderSummaryText(const nlohmann::json& report);

} // namespace sim
