// One boot of a scenario: the machine powered on, the firmware around it, the driver's entry
// called on the BSP, then the scenario's actions in order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"
#include "sim/scenario/scenario.h"

namespace sim {

class LateInterruptLog;

struct ActionResult {
  std::string action;
  EFI_STATUS status;
  std::string detail;
  // Members the action adds to its report entry, read when the report is built: work an action
  // leaves running in the background may end during later actions.
  std::function<nlohmann::json()> outcome;
};

// Every run ends: one whose virtual time reaches this limit stops there (cpusim's
// --max-virtual-seconds gives another).
constexpr uint64_t kDefaultMaxVirtualSeconds = 600;

class Session {
public:
  explicit Session(const Scenario& scenario,
                   uint64_t max_virtual_ns = kDefaultMaxVirtualSeconds * 1'000'000'000);
  ~Session();

  // Calls _ModuleEntryPoint with the firmware's image handle and system table on the BSP.
  EFI_STATUS Boot();
  // Runs every action of the scenario; a bad value in one throws ScenarioError naming it.
  void RunActions();

  const Scenario& scenario() const { return scenario_; }
  Machine& machine() { return *machine_; }
  Firmware& firmware() { return *firmware_; }

  EFI_STATUS entry_status = EFI_NOT_STARTED;
  std::vector<ActionResult> action_results;
  std::vector<std::string> errors; // problems found while running the scenario
  // Interrupts of the timeline that waited for a processor's interrupt flag and came in later.
  std::shared_ptr<LateInterruptLog> late_interrupts;

private:
  ActionResult RunAction(const nlohmann::json& action);
  // The problem of a run stopped at its virtual-time limit, naming where it stopped.
  void NoteLimitReached(const std::string& where);

  Scenario scenario_;
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Firmware> firmware_;
};

} // namespace sim
