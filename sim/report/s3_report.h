// The report's S3 section: the S3 CPU data area as the resume path would read it, and the variable
// that publishes its address.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "driver/s3/s3_cpu_data.h"
#include "sim/scenario/session.h"

namespace sim {

// address (0 when no area was allocated) and variable (the 8-byte value of AcpiGlobalVariable, 0
// when the variable is absent) are always numbers; the decoded structure follows when the area
// exists.
nlohmann::json S3Json(Session& session);

std::string RenderS3Text(const nlohmann::json& report);

// The S3 CPU structure's fields, and an S3 MTRR table's entries up to the first whose MSR number
// is 0 (never past its 32 entries); shared with the SMRAM view, which decodes copies of both.
nlohmann::json S3StructureJson(const S3CpuStructure& structure);
nlohmann::json MtrrTableEntriesJson(const uint8_t* table);

} // namespace sim
