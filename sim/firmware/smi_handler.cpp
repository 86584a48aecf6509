// The platform's software SMI handler for the CPU data hand-off (data byte 0x81, command 0x55),
// written as a handler must be that takes outside input into SMRAM. SmramCpuNvs and the buffer it
// names lie in ordinary memory that any code may have forged, or may change while the handler
// runs, so the handler reads each of them once, into SMRAM, and checks only what it read:
//
// - the hand-off is taken once per boot, and only inside the boot-time window, which ends when
//   SMRAM is locked;
// - the variable is copied first and must have 24 bytes and attributes 2;
// - the buffer must be ordinary memory outside SMRAM, of at least the header's size;
// - the destination must be where the hand-off's SMRAM pool block puts it: the start, rounded up
//   to a page, of a block of T + 4096 bytes that SmmAllocatePool handed out and that is still out;
// - the header is copied into SMRAM and that copy checked (GUID, offsets running on from 216,
//   sizes adding up to T); the buffer is then copied into the handler's own SMRAM, whose header
//   must be the one checked (a buffer that changed meanwhile is refused), and only that copy goes
//   to the destination.
//
// Whatever it refuses is recorded with the reason and leaves SMRAM as it was. Any other SMI is
// recorded and ignored.
#include <cstring>
#include <vector>

#include "sim/firmware/smm_model.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/machine.h"
#include "sim/machine/smram_guard.h"

namespace sim {

namespace {

std::string RegionsProblem(const HandOffHeader& header, uint64_t total) {
  uint64_t expected = sizeof(HandOffHeader);
  for (size_t i = 0; i < kHandOffRegionCount; i++) {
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

std::string HeaderProblem(const HandOffHeader& header, uint64_t total) {
  if (std::memcmp(&header.Guid, &kSmramCpuDataGuid, sizeof(HandOffGuid)) != 0) {
    return "the buffer does not start with SmramCpuDataGuid";
  }
  return RegionsProblem(header, total);
}

constexpr uint64_t kHandOffPageMask = EFI_PAGE_SIZE - 1;

// The variable's vendor GUID as the firmware's variable store keys it.
EFI_GUID HandOffVendor() {
  static_assert(sizeof(EFI_GUID) == sizeof(HandOffGuid));
  EFI_GUID vendor;
  std::memcpy(&vendor, &kSmramCpuDataGuid, sizeof vendor);
  return vendor;
}

} // namespace

std::string SmmModel::RefusalOfDestination(const HandOffVariable& nvs) const {
  const uint64_t destination = nvs.SmramDestination;
  const uint64_t total = nvs.BufferSize;
  const std::string range = "[" + HexText(destination) + ", +" + HexText(total) + ")";
  if ((destination & kHandOffPageMask) != 0) {
    return "the destination " + HexText(destination) + " is not page-aligned";
  }
  if (RegionHolding(destination, total) < 0) {
    return "the destination " + range + " does not lie inside one SMRAM region";
  }
  for (const SmmPoolBlock& block : pool_blocks_) {
    const uint64_t start = (block.address + kHandOffPageMask) & ~kHandOffPageMask;
    if (start == destination && block.size == total + EFI_PAGE_SIZE) {
      return "";
    }
  }
  return "the destination " + range +
         " is not the page-aligned start of a block of T + 4096 bytes SmmAllocatePool handed out";
}

std::string SmmModel::RefusalOfHandOff(const HandOffVariable& nvs) const {
  if (locked_) {
    return "SMRAM is locked: the boot-time window of the hand-off has ended";
  }
  if (copied_size_ != 0) {
    return "the CPU data was taken already in this boot";
  }
  const uint64_t total = nvs.BufferSize;
  if (total < sizeof(HandOffHeader)) {
    return "the size " + std::to_string(total) + " is smaller than the 216-byte header";
  }
  if (!Machine::IsMemory(nvs.BufferAddress, total) || OverlapsSmram(nvs.BufferAddress, total)) {
    return "the buffer [" + HexText(nvs.BufferAddress) + ", +" + HexText(total) +
           ") is not ordinary memory outside SMRAM";
  }
  return RefusalOfDestination(nvs);
}

std::string SmmModel::CopyIntoSmram(const HandOffVariable& nvs) {
  HandOffHeader checked;
  std::memcpy(&checked, reinterpret_cast<const void*>(nvs.BufferAddress), sizeof checked);
  const std::string problem = HeaderProblem(checked, nvs.BufferSize);
  if (!problem.empty()) {
    return problem;
  }
  if (during_hand_off_copy) {
    during_hand_off_copy();
  }
  // The handler's own SMRAM: the buffer is read once, into it, and only that copy goes on.
  std::vector<uint8_t> staged(nvs.BufferSize);
  std::memcpy(staged.data(), reinterpret_cast<const void*>(nvs.BufferAddress), nvs.BufferSize);
  if (std::memcmp(staged.data(), &checked, sizeof checked) != 0) {
    return "the buffer's header changed while it was copied";
  }
  SmramOpenForSmm in_smm;
  std::memcpy(reinterpret_cast<void*>(nvs.SmramDestination), staged.data(), nvs.BufferSize);
  return "";
}

void SmmModel::RunSoftwareSmi(SmiRecord& smi) {
  if (smi.data != kHandOffSmiData || smi.command != kHandOffSmiCommand) {
    smi.verdict = "ignored: not the CPU data hand-off (data 0x81, command 0x55)";
    return;
  }
  smi.hand_off = true;
  auto found = firmware_.variables.find(VariableKey(HandOffVendor(), kHandOffVariableName));
  if (found == firmware_.variables.end()) {
    smi.verdict = "refused: no variable SmramCpuNvs";
    return;
  }
  const Variable variable = found->second;
  if (variable.data.size() != sizeof(HandOffVariable) ||
      variable.attributes != kHandOffVariableAttributes) {
    smi.verdict = "refused: SmramCpuNvs has " + std::to_string(variable.data.size()) +
                  " bytes and attributes " + std::to_string(variable.attributes) +
                  ", not 24 bytes and attributes 2";
    return;
  }
  HandOffVariable nvs;
  std::memcpy(&nvs, variable.data.data(), sizeof nvs);
  smi.nvs = nvs;
  std::string refusal = RefusalOfHandOff(nvs);
  if (refusal.empty()) {
    refusal = CopyIntoSmram(nvs);
  }
  if (!refusal.empty()) {
    smi.verdict = "refused: " + refusal;
    return;
  }
  smi.copied = true;
  smi.verdict = "copied";
  copied_to_ = nvs.SmramDestination;
  copied_size_ = nvs.BufferSize;
}

} // namespace sim
