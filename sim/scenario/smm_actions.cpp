// The raise_smi and write_variable actions: a software SMI and a variable write from the BSP, as
// a driver other than ours could make them, to replay or forge what the hand-off uses.
#include "sim/scenario/smm_actions.h"

#include "driver/arch/primitives.h"
#include "driver/uefi/protocols/smm_control.h"
#include "sim/firmware/guid_string.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/hex_text.h"
#include "sim/scenario/scenario.h"

namespace sim {

namespace {

std::vector<uint8_t> HexData(const std::string& text) {
  if (text.size() % 2 != 0) {
    throw ScenarioError("data", "hex digits, two per byte");
  }
  std::vector<uint8_t> bytes;
  for (size_t at = 0; at < text.size(); at += 2) {
    const std::string pair = text.substr(at, 2);
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw ScenarioError("data", "hex digits, two per byte");
    }
    bytes.push_back(uint8_t(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

} // namespace

ActionResult RaiseSmiAction(Firmware& firmware, const nlohmann::json& action) {
  const uint8_t data = uint8_t(NumberMember(action, "", "data", kHandOffSmiData, UINT8_MAX));
  INT8 command = INT8(NumberMember(action, "", "command", kHandOffSmiCommand, UINT8_MAX));
  auto* control =
      static_cast<EFI_SMM_CONTROL_PROTOCOL*>(firmware.FindProtocol(EFI_SMM_CONTROL_PROTOCOL_GUID));
  const std::string bytes = "data " + HexText(data) + ", command " + HexText(uint8_t(command));
  if (control == nullptr) {
    return {"raise_smi", EFI_NOT_FOUND, bytes + ": no SMM control protocol"};
  }
  EFI_SMM_CONTROL_REGISTER registers{};
  control->GetRegisterInfo(control, &registers);
  IoWrite8(registers.SmiDataRegister, data);
  UINTN size = 1;
  const EFI_STATUS status = control->Trigger(control, &command, &size, FALSE, 0);
  firmware.DispatchPendingNotifies();
  const std::vector<SmiRecord>& smis = firmware.smm().smis();
  return {"raise_smi", status, bytes + ": " + (smis.empty() ? "" : smis.back().verdict)};
}

ActionResult WriteVariableAction(Firmware& firmware, const nlohmann::json& action) {
  const std::string name = StringMember(action, "", "name", "");
  if (name.empty()) {
    throw ScenarioError("name", "the variable's name");
  }
  EFI_GUID guid{};
  if (!GuidFromString(StringMember(action, "", "guid", ""), &guid)) {
    throw ScenarioError("guid", "a GUID such as 429501D9-E447-40F4-867B-75C93A1DB54E");
  }
  const uint32_t attributes = uint32_t(NumberMember(action, "", "attributes", 0, UINT32_MAX));
  const std::vector<uint8_t> data = HexData(StringMember(action, "", "data", ""));
  const std::u16string wide = Utf8ToUtf16(name);
  const EFI_STATUS status = firmware.system_table()->RuntimeServices->SetVariable(
      wide.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  firmware.DispatchPendingNotifies();
  return {"write_variable", status,
          name + ", " + std::to_string(data.size()) + " bytes, attributes " +
              std::to_string(attributes)};
}

} // namespace sim
