// The platform's processor counts that follow the machine's topology unless the scenario gives
// them: the four counts of the platform CPU protocol and the counts of PlatformCpuInfo. A platform
// describes the processors it has; counts left at another machine's values would start only some
// of the processors, or describe cores and threads the machine does not have, without a word.
#pragma once

#include <nlohmann/json.hpp>

namespace sim {

// Fills into the merged `document` each count that `overrides` (the scenario as given) leaves out:
//   platform.protocol.processor_counts: [cores per package, threads per core, 1, packages];
//   platform.platform_cpu_info.fields: LogicalCount (the processors of a package), CoreCount
//   (the cores of a package) and ThreadsPerCoreCode (the threads of a core).
// The topology must have been checked (ReadScenarioTopology).
void FillTopologyCounts(nlohmann::json& document, const nlohmann::json& overrides);

} // namespace sim
