// Helpers for tests that boot a scenario: the default scenario with a few members changed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace test {

// A procedure for the APs that does nothing, for calls whose procedure does not matter.
inline EFIAPI VOID DoNothing(VOID*) {}

inline sim::Scenario ScenarioWith(const std::string& overrides_json) {
  return sim::LoadScenario(nlohmann::json::parse(overrides_json));
}

// The same scenario booting the driver's entry alone: the memory test protocol, whose
// installation starts the APs, is left out, so the machine stays as the entry leaves it.
inline sim::Scenario EntryOnly(sim::Scenario scenario) {
  scenario.memory_test_after_entry = false;
  return scenario;
}

// Every status code that is no progress code, in the order sent: {type, value, instance}.
using StatusCodeEntry = std::tuple<uint32_t, uint32_t, uint32_t>;
inline std::vector<StatusCodeEntry> ErrorCodes(const sim::Firmware& firmware) {
  std::vector<StatusCodeEntry> found;
  for (const sim::RecordedStatusCode& code : firmware.status_codes) {
    if (code.type != EFI_PROGRESS_CODE) {
      found.emplace_back(code.type, code.value, code.instance);
    }
  }
  return found;
}

inline std::vector<uint32_t> ProgressCodes(const sim::Firmware& firmware) {
  std::vector<uint32_t> values;
  for (const sim::RecordedStatusCode& code : firmware.status_codes) {
    if (code.type == EFI_PROGRESS_CODE) {
      values.push_back(code.value);
    }
  }
  return values;
}

} // namespace test
