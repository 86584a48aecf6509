#include "sim/scenario/topology_counts.h"

#include "sim/scenario/profile_builder.h"

namespace sim {
namespace {

using nlohmann::json;

// Whether the scenario as given has the member at `path`.
bool Gives(const json& overrides, const json::json_pointer& path) {
  return overrides.is_object() && overrides.contains(path);
}

// The value at `path`, put there unless the scenario gives one. A parent that is no object is
// left for the reader to refuse by its type.
void Fill(json& document, const json& overrides, const char* path, const json& value) {
  const json::json_pointer pointer(path);
  const json::json_pointer parent = pointer.parent_pointer();
  if (!Gives(overrides, pointer) && document.contains(parent) && document[parent].is_object()) {
    document[pointer] = value;
  }
}

} // namespace

void FillTopologyCounts(json& document, const json& overrides) {
  const ScenarioTopology t = ReadScenarioTopology(document["machine"]);
  Fill(document, overrides, "/platform/protocol/processor_counts",
       json::array({t.cores, t.threads, 1, t.packages}));
  Fill(document, overrides, "/platform/platform_cpu_info/fields/LogicalCount", t.cores * t.threads);
  Fill(document, overrides, "/platform/platform_cpu_info/fields/CoreCount", t.cores);
  Fill(document, overrides, "/platform/platform_cpu_info/fields/ThreadsPerCoreCode", t.threads);
}

} // namespace sim
