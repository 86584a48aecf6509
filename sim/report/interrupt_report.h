// The report's view of maskable interrupts: those still waiting for a processor's interrupt flag
// when the timeline ended, and those of the timeline that waited and came in later.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

nlohmann::json PendingInterruptsJson(Session& session);
nlohmann::json LateInterruptsJson(const Session& session);
std::string RenderInterruptsText(const nlohmann::json& report);

} // namespace sim
