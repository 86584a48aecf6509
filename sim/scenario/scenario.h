// Scenario files: the machine, the platform, the firmware's quirks and a timeline of actions.
// A file gives only what differs from the embedded default scenario; objects merge member by
// member, everything else (numbers, strings, lists) replaces the default's value.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"
#include "sim/scenario/scenario_error.h"
#include "sim/scenario/scenario_values.h"

namespace sim {

struct Scenario {
  nlohmann::json document; // the merged document
  MachineConfig machine;
  FirmwareConfig firmware;
  std::string platform_cpu_info_source; // "variable", "hob", "both" or "none"
  // Whether the generic memory test protocol is installed right after the entry returns, as a DXE
  // boot installs it ("after_entry"), or left to the install_memory_test action ("never").
  bool memory_test_after_entry = true;
  std::vector<nlohmann::json> actions;
};

// The embedded default scenario as JSON text.
const char* DefaultScenarioText();

// Merges overrides into base: objects member by member, any other value replaces.
void MergeScenario(nlohmann::json& base, const nlohmann::json& overrides);

// Builds a scenario from a document merged onto the default. Throws ScenarioError naming the
// offending member when the document is not a valid scenario.
Scenario LoadScenario(const nlohmann::json& overrides);
Scenario LoadScenarioFile(const std::string& path);

} // namespace sim
