// The report's view of exceptions: each exception status code decoded from its context, and each
// processor that stopped in the exception handler.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// "#GP general protection", or "vector N" for a vector without a name.
std::string ExceptionVectorName(uint32_t vector);

nlohmann::json ExceptionReportsJson(const Firmware& firmware);
nlohmann::json StoppedProcessorsJson(Session& session);
std::string RenderExceptionsText(const nlohmann::json& report);

} // namespace sim
