// Reading machine.startup_check.
#include "sim/scenario/startup_check_scenario.h"

#include <string>

#include "sim/scenario/scenario_values.h"
#include "sim/machine/wake_up_buffer_format.h"

namespace sim {

StartupCheckConfig ReadStartupCheck(const nlohmann::json& machine) {
  StartupCheckConfig config;
  const char* where = "machine.startup_check";
  if (!machine.contains("startup_check")) {
    return config;
  }
  const nlohmann::json& member = ScenarioObject(machine["startup_check"], where);
  config.enabled = BoolMember(member, where, "enabled", true);
  const nlohmann::json patches = ListMember(member, where, "emulated_buffer_patches");
  for (size_t i = 0; i < patches.size(); ++i) {
    const std::string entry =
        std::string(where) + ".emulated_buffer_patches[" + std::to_string(i) + "]";
    ScenarioObject(patches[i], entry);
    for (const char* name : {"offset", "value"}) {
      if (!patches[i].contains(name)) {
        throw ScenarioError(entry, std::string("missing \"") + name + "\"");
      }
    }
    EmulatedBufferPatch patch;
    patch.offset = uint16_t(NumberMember(patches[i], entry, "offset", 0, kWakeUpBufferSize - 1));
    patch.value = uint8_t(NumberMember(patches[i], entry, "value", 0, 0xFF));
    config.emulated_buffer_patches.push_back(patch);
  }
  return config;
}

} // namespace sim
