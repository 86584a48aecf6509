// The report's S3 section: the S3 CPU data area as the resume path would read it, and the variable
// that publishes its address.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// address (0 when no area was allocated) and variable (the 8-byte value of AcpiGlobalVariable, 0
// when the variable is absent) are always numbers; the decoded structure follows when the area
// exists.
nlohmann::json S3Json(Session& session);

std::string RenderS3Text(const nlohmann::json& report);

} // namespace sim
