// What arrived in SMRAM at the CPU data hand-off, decoded from the SMRAM bytes themselves, region
// by region compared with the S3 data area and the memory each region was taken from.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// null when the SMI handler copied nothing. Otherwise: the destination and size, the header
// (GUID, S3 structure address, the decoded 78-byte copy, each compared), the nine regions with
// offset, size and a verdict each, and the decoded descriptors, table directory, MSR and MTRR
// table entries and microcode list with each patch's revision.
nlohmann::json SmramViewJson(Session& session);

std::string RenderSmramViewText(const nlohmann::json& view);

} // namespace sim
