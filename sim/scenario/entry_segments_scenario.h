// The GDT and the selectors the platform leaves on the BSP at the entry: a scenario's
// "firmware.entry_segments" member.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/firmware/firmware.h"

namespace sim {

// Reads {"gdt": [descriptors], "cs", "ss", "ds", "es", "fs", "gs"}; DS, ES, FS and GS take the SS
// selector unless given. Each selector must be one the BSP can run on with that GDT, as the
// processor checks a load of it; ScenarioError names the member that is not.
EntrySegments ReadEntrySegments(const nlohmann::json& segments);

} // namespace sim
