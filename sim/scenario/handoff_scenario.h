// The OS hand-off's side of a scenario's "firmware": the SMM side ("smm": the SMRAM map, SMRAM
// pool, the SMI ports) and legacy BIOS support ("legacy_bios": present or not, the extended BIOS
// data area).
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"

namespace sim {

// A region given without "base" is a TSEG at the top of the RAM range that ends highest, when
// that range is larger than the region; otherwise the map has no such region. ScenarioError names
// a region that is not page-aligned, overlaps another or lies outside the RAM ranges.
SmmConfig ReadSmm(const nlohmann::json& smm, const std::vector<MemoryRange>& memory);
LegacyBiosConfig ReadLegacyBios(const nlohmann::json& legacy);

// The extended BIOS data area's first byte is read by whoever looks for the area; a scenario that
// puts it inside SMRAM describes no platform (closed SMRAM cannot be read from outside SMM), so
// ScenarioError names firmware.legacy_bios.ebda_segment.
void CheckEbdaOutsideSmram(const FirmwareConfig& config);

} // namespace sim
