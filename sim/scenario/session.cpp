// Booting a scenario and running its timeline.
#include "sim/scenario/session.h"

#include "driver/core/entry.h"
#include "driver/uefi/guids.h"
#include "sim/machine/local_apic.h"
#include "sim/scenario/interrupt_action.h"
#include "sim/scenario/memory_attributes_action.h"
#include "sim/scenario/mp_role_action.h"
#include "sim/scenario/mp_services_action.h"
#include "sim/scenario/smm_actions.h"

namespace sim {

Session::Session(const Scenario& scenario, uint64_t max_virtual_ns)
    : late_interrupts(std::make_shared<LateInterruptLog>()), scenario_(scenario) {
  machine_ = std::make_unique<Machine>(scenario_.machine);
  machine_->SetVirtualTimeLimit(max_virtual_ns);
  firmware_ = std::make_unique<Firmware>(*machine_, scenario_.firmware);
}

Session::~Session() {
  firmware_.reset();
  machine_.reset();
}

// A BSP that stops inside the entry (an exception reached the default handler) never returns
// from it: that is a fault of the start-up, and the entry's status is EFI_ABORTED.
// As in a DXE boot, the generic memory test protocol comes after the entry (unless the scenario
// leaves it to an action), and with it the driver's multiprocessor start-up.
EFI_STATUS Session::Boot() {
  LogEvent("entry_start");
  try {
    entry_status = _ModuleEntryPoint(firmware_->image_handle(), firmware_->system_table());
    LogEvent("entry_end", {{"status", entry_status}});
  } catch (const BspStopped&) {
    entry_status = EFI_ABORTED;
    errors.push_back("the BSP stopped in the exception handler during the entry and never "
                     "returned from it");
    return entry_status;
  } catch (const VirtualTimeLimitReached&) {
    entry_status = EFI_ABORTED;
    NoteLimitReached("in the driver's entry");
    return entry_status;
  }
  if (scenario_.memory_test_after_entry) {
    try {
      firmware_->InstallMemoryTest();
    } catch (const BspStopped&) {
      errors.push_back("the BSP stopped in the exception handler during the multiprocessor "
                       "start-up");
    } catch (const VirtualTimeLimitReached&) {
      NoteLimitReached("in the multiprocessor start-up");
    }
  }
  return entry_status;
}

void Session::NoteLimitReached(const std::string& where) {
  std::string problem = "the run reached its virtual-time limit of " +
                        std::to_string(machine_->clock().limit_ns() / 1'000'000'000) +
                        " s (--max-virtual-seconds) " + where + " and was stopped there";
  for (const std::string& activity : machine_->activity_at_limit()) {
    problem += "; " + activity;
  }
  errors.push_back(problem);
}

// Once the BSP has stopped nothing more runs: the actions after it are listed as not run. A bad
// value in an action ends the run with a ScenarioError naming it ("actions[2].us").
void Session::RunActions() {
  for (size_t i = 0; i < scenario_.actions.size(); i++) {
    const nlohmann::json& action = scenario_.actions[i];
    const size_t index = action_results.size();
    LogEvent("action", {{"index", index}, {"do", action.value("do", std::string())}}, kNoProcessor);
    if (machine_->bsp_processor().stopped.load()) {
      action_results.push_back(
          {action.value("do", std::string()), EFI_ABORTED, "not run: the BSP has stopped"});
      continue;
    }
    if (machine_->virtual_time_limit_reached()) {
      action_results.push_back({action.value("do", std::string()), EFI_ABORTED,
                                "not run: the run reached its virtual-time limit"});
      continue;
    }
    ActionResult result;
    try {
      result = RunAction(action);
    } catch (const ScenarioError& error) {
      throw error.Within("actions[" + std::to_string(i) + "]");
    } catch (const nlohmann::json::exception& error) {
      throw ScenarioError("actions[" + std::to_string(i) + "]", error.what());
    } catch (const BspStopped&) {
      // The boot cannot go on: no driver code runs on the BSP any more. The processor that stopped
      // is the one whose code this thread ran.
      const Processor& bsp = *Machine::Current();
      const std::string stopped = "the BSP (processor " + std::to_string(bsp.index()) +
                                  ") stopped in the exception handler for vector " +
                                  std::to_string(bsp.stopped_in_vector.load());
      result = {action.value("do", std::string()), EFI_ABORTED, stopped};
      errors.push_back("actions[" + std::to_string(i) + "]: " + stopped +
                       "; the actions after it are not run");
    } catch (const VirtualTimeLimitReached&) {
      NoteLimitReached("in actions[" + std::to_string(i) + "]");
      result = {action.value("do", std::string()), EFI_ABORTED,
                "stopped at the virtual-time limit"};
    }
    LogEvent("action_end", {{"index", index}, {"do", result.action}, {"status", result.status}},
             kNoProcessor);
    action_results.push_back(result);
  }
}

ActionResult Session::RunAction(const nlohmann::json& action) {
  const std::string name = action["do"].get<std::string>();
  if (name == "install_smm_base") {
    firmware_->InstallSmmBase();
    return {name, EFI_SUCCESS, "SMM base protocol installed"};
  }
  if (name == "install_handoff_trigger") {
    const size_t installation = firmware_->InstallHandOffTrigger();
    return {name, EFI_SUCCESS,
            "hand-off trigger protocol installed (installation " + std::to_string(installation) +
                ")"};
  }
  if (name == "install_memory_test") {
    firmware_->InstallMemoryTest();
    return {name, EFI_SUCCESS, "generic memory test protocol installed"};
  }
  if (name == "stick_ipi_delivery") {
    const bool sticks = BoolMember(action, "", "sticks", true);
    LocalApicDevice::Active()->SetDeliveryStatusSticks(sticks);
    return {name, EFI_SUCCESS,
            sticks ? "ICR delivery status sticks" : "ICR delivery status clears after each send"};
  }
  if (name == "advance_clock") {
    // The clock counts nanoseconds in 64 bits and never wraps.
    uint64_t us =
        NumberMember(action, "", "us", 0, (UINT64_MAX - machine_->clock().now_ns()) / 1000);
    machine_->clock().Advance(us * 1000);
    firmware_->DispatchPendingNotifies();
    return {name, EFI_SUCCESS, std::to_string(us) + " us"};
  }
  if (name == "signal_legacy_boot") {
    firmware_->SignalEventGroup(EFI_EVENT_LEGACY_BOOT_GUID);
    return {name, EFI_SUCCESS, "legacy-boot event group signalled"};
  }
  if (name == "set_memory_attributes") {
    return SetMemoryAttributesAction(*firmware_, action);
  }
  if (name == "interrupt") {
    return RaiseInterruptAction(*machine_, action, late_interrupts);
  }
  if (name == "startup_all_aps") {
    return StartupAllApsAction(*firmware_, action);
  }
  if (name == "startup_this_ap") {
    return StartupThisApAction(*firmware_, action);
  }
  if (name == "switch_bsp") {
    return SwitchBspAction(*firmware_, action);
  }
  if (name == "enable_disable_ap") {
    return EnableDisableApAction(*firmware_, action);
  }
  if (name == "raise_smi") {
    return RaiseSmiAction(*firmware_, action);
  }
  if (name == "write_variable") {
    return WriteVariableAction(*firmware_, action);
  }
  if (name == "send_ipi") {
    return SendIpiAction(*firmware_, action);
  }
  // The reader refuses an unknown action before the boot; a scenario built by hand may still hold
  // one.
  throw ScenarioError("do", "no such action " + nlohmann::json(name).dump());
}

} // namespace sim
