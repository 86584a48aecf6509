// The platform's software SMI handler for the CPU data hand-off (data byte 0x81, command 0x55):
// it finds SmramCpuNvs in the firmware's own variable store, checks the buffer it names and the
// SMRAM destination, and copies the T bytes into SMRAM. Whatever it refuses is recorded and
// nothing is copied; it reads the buffer only after checking that it is ordinary memory, and
// writes only the destination it checked. Any other SMI is recorded and ignored.
#include <cstring>

#include "driver/uefi/guids.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/machine.h"
#include "sim/machine/smram_guard.h"

namespace sim {

namespace {

std::string RegionsProblem(const SmramCpuDataHeader& header, uint64_t total) {
  uint64_t expected = sizeof(SmramCpuDataHeader);
  for (size_t i = 0; i < SmramRegionCount; i++) {
    const uint64_t offset = header.RegionOffset[i];
    if (offset != expected) {
      return "region " + std::to_string(i) + " starts at " + std::to_string(offset) + ", not " +
             std::to_string(expected) + " right after the one before it";
    }
    expected += header.RegionSize[i];
  }
  if (expected != total) {
    return "the header and the nine regions make " + std::to_string(expected) + " bytes, not the " +
           std::to_string(total) + " the variable gives";
  }
  return "";
}

} // namespace

std::string SmmModel::RefusalOfHandOff(const SmramCpuNvsData& nvs) const {
  const uint64_t buffer = nvs.BufferAddress;
  const uint64_t total = nvs.BufferSize;
  const uint64_t destination = nvs.SmramDestination;
  if (total < sizeof(SmramCpuDataHeader)) {
    return "the size " + std::to_string(total) + " is smaller than the 216-byte header";
  }
  if (!Machine::IsMemory(buffer, total) || OverlapsSmram(buffer, total)) {
    return "the buffer [" + HexText(buffer) + ", +" + HexText(total) +
           ") is not ordinary memory outside SMRAM";
  }
  SmramCpuDataHeader header;
  std::memcpy(&header, reinterpret_cast<const void*>(buffer), sizeof header);
  if (std::memcmp(&header.Guid, &SmramCpuDataGuid, sizeof(EFI_GUID)) != 0) {
    return "the buffer does not start with SmramCpuDataGuid";
  }
  std::string regions = RegionsProblem(header, total);
  if (!regions.empty()) {
    return regions;
  }
  if ((destination & (EFI_PAGE_SIZE - 1)) != 0) {
    return "the destination " + HexText(destination) + " is not page-aligned";
  }
  if (RegionHolding(destination, total) < 0) {
    return "the destination [" + HexText(destination) + ", +" + HexText(total) +
           ") does not lie inside one SMRAM region";
  }
  if (!InsidePoolBlock(destination, total)) {
    return "the destination [" + HexText(destination) + ", +" + HexText(total) +
           ") does not lie inside a block SmmAllocatePool handed out";
  }
  return "";
}

void SmmModel::RunSoftwareSmi(SmiRecord& smi) {
  if (smi.data != SmramHandOffSmiData || smi.command != uint8_t(SmramHandOffSmiCommand)) {
    smi.verdict = "ignored: not the CPU data hand-off (data 0x81, command 0x55)";
    return;
  }
  smi.hand_off = true;
  auto found = firmware_.variables.find(VariableKey(SmramCpuDataGuid, "SmramCpuNvs"));
  if (found == firmware_.variables.end()) {
    smi.verdict = "refused: no variable SmramCpuNvs";
    return;
  }
  const Variable& variable = found->second;
  if (variable.data.size() != sizeof(SmramCpuNvsData) ||
      variable.attributes != SmramCpuNvsAttributes) {
    smi.verdict = "refused: SmramCpuNvs has " + std::to_string(variable.data.size()) +
                  " bytes and attributes " + std::to_string(variable.attributes) +
                  ", not 24 bytes and attributes 2";
    return;
  }
  SmramCpuNvsData nvs;
  std::memcpy(&nvs, variable.data.data(), sizeof nvs);
  smi.nvs = nvs;
  const std::string refusal = RefusalOfHandOff(nvs);
  if (!refusal.empty()) {
    smi.verdict = "refused: " + refusal;
    return;
  }
  {
    SmramOpenForSmm in_smm;
    std::memcpy(reinterpret_cast<void*>(nvs.SmramDestination),
                reinterpret_cast<const void*>(nvs.BufferAddress), nvs.BufferSize);
  }
  smi.copied = true;
  smi.verdict = "copied";
  copied_to_ = nvs.SmramDestination;
  copied_size_ = nvs.BufferSize;
}

} // namespace sim
