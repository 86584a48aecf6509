// Switching the BSP, enabling and disabling APs and sending IPIs through the installed MP services
// protocol.
#include "sim/scenario/mp_role_action.h"

#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/mp_services.h"
#include "sim/machine/local_apic.h"
#include "sim/scenario/mp_action_support.h"
#include "sim/scenario/scenario.h"

namespace sim {
namespace {

constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicBaseBspFlag = 1ull << 8;

uint64_t RequiredNumber(const nlohmann::json& action, const char* name) {
  return ScenarioNumber(RequiredMember(action, "", name), name);
}

// The processors whose APIC base MSR holds the BSP flag, and the one the machine counts as BSP.
nlohmann::json BspState(Firmware& firmware) {
  // Used below without a null check, so the caller must have found the protocol already.
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(firmware);
  Machine& machine = firmware.machine();
  // A list, since the flag may be set on several processors or on none, and the report should show
  // that, for instance as [0, 2].
  nlohmann::json flagged = nlohmann::json::array();
  for (size_t k = 0; k < machine.processor_count(); ++k) {
    std::optional<uint64_t> base = machine.processor(k).Msr(kApicBaseMsr);
    if (base && (*base & kApicBaseBspFlag) != 0) {
      flagged.push_back(k);
    }
  }
  EFI_MP_PROC_CONTEXT context{};
  UINTN size = sizeof context;
  nlohmann::json state = {{"bsp_flag_on", flagged}, {"machine_bsp", machine.bsp()}};
  // Asks the driver for its own view, next to the MSR flags and the machine's count. A processor
  // whose context cannot be read is skipped. When none is designated BSP, bsp_number stays absent,
  // and SwitchBspAction tests for that.
  for (UINTN k = 0; k < machine.processor_count(); ++k) {
    if (mp->GetProcessorContext(mp, k, &size, &context) == EFI_SUCCESS &&
        context.Designation == EfiCpuBSP) {
      state["bsp_number"] = k;
      state["bsp_apic_id"] = context.ApicID;
    }
  }
  return state;
}

} // namespace

ActionResult SwitchBspAction(Firmware& firmware, const nlohmann::json& action) {
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(firmware);
  if (mp == nullptr) {
    return MpServicesNotInstalled("switch_bsp");
  }
  uint64_t cpu = RequiredNumber(action, "cpu");
  bool enable_old = BoolMember(action, "", "enable_old_bsp", true);
  EFI_STATUS status = mp->SwitchBSP(mp, cpu, enable_old ? TRUE : FALSE);
  // Runs the notifications the call left pending, so that the state read next includes their
  // effects.
  firmware.DispatchPendingNotifies();
  // Read whatever the status, so that after a refused switch the entry still shows who holds the
  // role.
  nlohmann::json after = BspState(firmware);
  std::string detail = "to processor " + std::to_string(cpu) +
                       (enable_old ? ", old BSP enabled" : ", old BSP disabled");
  // A switch to processor 2 might add "; the BSP is processor 2, APIC ID 4, BSP flag set on [2]".
  if (after.contains("bsp_number")) {
    detail += "; the BSP is processor " + after["bsp_number"].dump() + ", APIC ID " +
              after["bsp_apic_id"].dump() + ", BSP flag set on " + after["bsp_flag_on"].dump();
  }
  // The closure holds a copy taken now, so a later switch_bsp in the same scenario does not alter
  // this entry.
  return {"switch_bsp", status, detail, [after] { return after; }};
}

ActionResult EnableDisableApAction(Firmware& firmware, const nlohmann::json& action) {
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(firmware);
  if (mp == nullptr) {
    return MpServicesNotInstalled("enable_disable_ap");
  }
  uint64_t cpu = RequiredNumber(action, "cpu");
  bool enable = BoolMember(action, "", "enable", true);
  std::string detail = (enable ? "enable processor " : "disable processor ") + std::to_string(cpu);
  EFI_MP_HEALTH health{};
  // Null tells the driver that no health is given, which differs from a record whose two values
  // are 0.
  EFI_MP_HEALTH* given = nullptr;
  if (action.contains("health")) {
    const nlohmann::json record = ObjectMember(action, "", "health");
    // The upper bound makes the narrowing to 32 bits lossless: a larger number is refused, not
    // cut.
    health.Flags = static_cast<UINT32>(NumberMember(record, "health", "flags", 0, UINT32_MAX));
    health.TestStatus =
        static_cast<UINT32>(NumberMember(record, "health", "test_status", 0, UINT32_MAX));
    given = &health;
    detail += ", health given";
  }
  EFI_STATUS status = mp->EnableDisableAP(mp, cpu, enable ? TRUE : FALSE, given);
  return {"enable_disable_ap", status, detail, nullptr};
}

ActionResult SendIpiAction(Firmware& firmware, const nlohmann::json& action) {
  EFI_MP_SERVICES_PROTOCOL* mp = LocateMpServices(firmware);
  if (mp == nullptr) {
    return MpServicesNotInstalled("send_ipi");
  }
  uint64_t cpu = RequiredNumber(action, "cpu");
  uint64_t vector = RequiredNumber(action, "vector");
  // No upper bound is passed here for the delivery mode, so an odd value can reach the driver and
  // the status shows how the driver took it.
  uint64_t mode = NumberMember(action, "", "delivery_mode", 0);
  LocalApicDevice* apic = LocalApicDevice::Active();
  // Remembers how many IPIs were recorded before the call, so that IpisFrom returns those sent
  // since then and not those of earlier actions.
  size_t before = apic != nullptr ? apic->ipi_count() : 0;
  EFI_STATUS status = mp->SendIPI(mp, cpu, vector, mode);
  firmware.DispatchPendingNotifies();
  std::string detail = "processor " + std::to_string(cpu) + ", vector " + std::to_string(vector) +
                       ", delivery mode " + std::to_string(mode);
  if (apic != nullptr) {
    std::vector<IpiRecord> sent = apic->IpisFrom(before);
    // The note comes from the last IPI sent since the count was taken. When the driver refuses the
    // request without sending, the list can be empty and the detail ends with the delivery mode.
    if (!sent.empty() && !sent.back().note.empty()) {
      detail += ": " + sent.back().note;
    }
  }
  return {"send_ipi", status, detail, nullptr};
}

} // namespace sim
