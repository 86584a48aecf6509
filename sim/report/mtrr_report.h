// The report's memory sections: each processor's MTRRs with the memory map they resolve to, and
// the GCD memory-space map.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

nlohmann::json MtrrsJson(Session& session);
nlohmann::json GcdMapJson(Firmware& firmware);
std::string RenderMtrrsText(const nlohmann::json& report);
std::string RenderGcdMapText(const nlohmann::json& report);

} // namespace sim
