// The SMM control protocol: Trigger raises a software SMI on the calling processor with one
// command byte, the data port holding what was last written to it; the chipset's SMI trigger and
// data ports are the two I/O ports GetRegisterInfo names. Only a single activation is modelled:
// a periodic one, an activation interval, or a command other than one byte is refused with
// EFI_INVALID_PARAMETER, as the interface allows for timings a platform does not support.
#include <cstring>

#include "sim/firmware/services.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/machine.h"

namespace sim {

namespace {

SmmModel* ModelOf(EFI_SMM_CONTROL_PROTOCOL* This) {
  Firmware* firmware = Firmware::Active();
  if (firmware == nullptr || This != &firmware->smm().control) {
    return nullptr;
  }
  return &firmware->smm();
}

EFIAPI EFI_STATUS TriggerSmi(EFI_SMM_CONTROL_PROTOCOL* This, INT8* ArgumentBuffer,
                             UINTN* ArgumentBufferSize, BOOLEAN Periodic,
                             UINTN ActivationInterval) {
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr
               ? model->Trigger(ArgumentBuffer, ArgumentBufferSize, Periodic, ActivationInterval)
               : EFI_INVALID_PARAMETER;
  });
}

EFIAPI EFI_STATUS ClearSmi(EFI_SMM_CONTROL_PROTOCOL* This, BOOLEAN Periodic) {
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr ? model->Clear(Periodic) : EFI_INVALID_PARAMETER;
  });
}

EFIAPI EFI_STATUS GetSmiRegisterInfo(EFI_SMM_CONTROL_PROTOCOL* This,
                                     EFI_SMM_CONTROL_REGISTER* SmiRegister) {
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr ? model->GetRegisterInfo(SmiRegister) : EFI_INVALID_PARAMETER;
  });
}

// The data port latches the low byte of the last write to it.
std::optional<uint8_t> LatchedData(Machine& machine, uint8_t port) {
  const std::vector<PortWrite> writes = machine.port_writes();
  for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
    if (it->port == port) {
      return uint8_t(it->value);
    }
  }
  return std::nullopt;
}

} // namespace

void BuildSmmControl(SmmModel& model) {
  model.control.Trigger = TriggerSmi;
  model.control.Clear = ClearSmi;
  model.control.GetRegisterInfo = GetSmiRegisterInfo;
  model.control.MinimumTriggerPeriod = 0;
}

EFI_STATUS SmmModel::Trigger(const INT8* argument, const UINTN* argument_size, BOOLEAN periodic,
                             UINTN interval) {
  SmiRecord smi;
  const Processor* cpu = Machine::Current();
  smi.processor = cpu != nullptr ? cpu->index() : UINT32_MAX;
  smi.data = LatchedData(firmware_.machine(), config_.smi_data_register);
  smi.open_regions = OpenRegions();
  if (argument == nullptr || argument_size == nullptr || *argument_size != 1 || periodic ||
      interval != 0) {
    smi.status = EFI_INVALID_PARAMETER;
    smi.verdict = "not raised: only one command byte, not periodic and without an interval";
  } else {
    smi.command = uint8_t(*argument);
    smi.status = EFI_SUCCESS;
    RunSoftwareSmi(smi);
  }
  nlohmann::json event = {{"status", smi.status}, {"verdict", smi.verdict}};
  event["data"] = smi.data ? nlohmann::json(*smi.data) : nlohmann::json();
  event["command"] = smi.command ? nlohmann::json(*smi.command) : nlohmann::json();
  LogEvent("smi", event);
  smis_.push_back(smi);
  return smi.status;
}

EFI_STATUS SmmModel::Clear(BOOLEAN periodic) {
  clear_calls_++;
  return periodic ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS SmmModel::GetRegisterInfo(EFI_SMM_CONTROL_REGISTER* registers) {
  if (registers == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  registers->SmiTriggerRegister = config_.smi_trigger_register;
  registers->SmiDataRegister = config_.smi_data_register;
  return EFI_SUCCESS;
}

} // namespace sim
