// The report's hand-off section: the trigger's installations, where the APs were parked and how
// each one stopped, the legacy BIOS calls, and the SMM side with the SMRAM view.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// Null when the trigger was never installed and the driver did nothing of the hand-off.
nlohmann::json HandOffJson(Session& session);

// How each AP stands now: the page of the last start-up IPI it took, its run state, how it
// stopped and in which processor mode, with its interrupt flag.
nlohmann::json ApHaltsJson(Session& session);

std::string RenderHandOffText(const nlohmann::json& report);

} // namespace sim
