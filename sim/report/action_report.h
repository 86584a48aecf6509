// The text lines of an action's outcome in the report: the runs of its procedure, the processors
// that took no part, and its wait event.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

// Empty for an action without these members.
std::string RenderActionOutcomeText(const nlohmann::json& action);

} // namespace sim
