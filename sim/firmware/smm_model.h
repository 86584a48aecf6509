// The platform's SMM side as the driver meets it: the SMM access protocol over the SMRAM map, SMRAM
// pool through the SMM base protocol, and the SMM control protocol whose Trigger runs the software
// SMI handler that takes the CPU data into SMRAM. What the driver asked and what the handler
// decided are kept for the report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/uefi/protocols/smm_access.h"
#include "driver/uefi/protocols/smm_base.h"
#include "driver/uefi/protocols/smm_control.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/smram_hand_off_format.h"

namespace sim {

// Why region `index` of this map cannot be (it is not page-aligned, lies outside the RAM ranges,
// overlaps an earlier region, or the map is too long), or empty when it can.
std::string SmramRegionProblem(const std::vector<SmramRegionConfig>& map, size_t index,
                               const std::vector<MemoryRange>& memory);

// One Open, Close or Lock of the SMM access protocol.
struct SmramAccessCall {
  std::string member; // "open", "close", "lock"
  uint64_t index;
  EFI_STATUS status;
};

struct SmmPoolCall {
  EFI_MEMORY_TYPE type;
  uint64_t size;
  EFI_STATUS status;
  uint64_t address;                   // 0 unless it succeeded
  std::vector<uint64_t> open_regions; // the regions open to code outside SMM at the call
};

struct SmmPoolBlock {
  uint64_t address;
  uint64_t size;
};

// One Trigger call, and what the software SMI handler did with it.
struct SmiRecord {
  std::optional<uint8_t> data;    // the byte the data port latched, if one was written
  std::optional<uint8_t> command; // the command byte Trigger was given
  EFI_STATUS status;              // Trigger's answer
  uint32_t processor;             // the processor that raised it
  bool hand_off = false;          // data 0x81 with command 0x55: the CPU data hand-off
  bool copied = false;
  std::string verdict;                // "copied", "refused: ...", "ignored: ...", "not raised: ..."
  std::optional<HandOffVariable> nvs; // the variable as the handler read it
  std::vector<uint64_t> open_regions; // the regions open to code outside SMM when it was raised
};

class SmmModel;

// SmmAllocatePool of the SMM base protocol: SMRAM pool from the model.
EFIAPI EFI_STATUS SmmAllocatePoolService(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType,
                                         UINTN Size, VOID** Buffer);
// SmmFreePool: gives a block back; its SMRAM is not handed out again.
EFIAPI EFI_STATUS SmmFreePoolService(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer);
// Fills the SMM control protocol's record (smm_control.cpp).
void BuildSmmControl(SmmModel& model);

class SmmModel {
public:
  // Takes the SMRAM regions out of the firmware's memory and closes them.
  SmmModel(Firmware& firmware, const SmmConfig& config);
  ~SmmModel();
  SmmModel(const SmmModel&) = delete;
  SmmModel& operator=(const SmmModel&) = delete;

  EFI_SMM_ACCESS_PROTOCOL access{};
  EFI_SMM_CONTROL_PROTOCOL control{};

  // The members behind the protocols, on the BSP under the firmware lock.
  EFI_STATUS Open(UINTN index);
  EFI_STATUS Close(UINTN index);
  EFI_STATUS Lock(UINTN index);
  EFI_STATUS GetCapabilities(UINTN* map_size, EFI_SMRAM_DESCRIPTOR* map);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS Trigger(const INT8* argument, const UINTN* argument_size, BOOLEAN periodic,
                     UINTN interval);
  EFI_STATUS Clear(BOOLEAN periodic);
  EFI_STATUS GetRegisterInfo(EFI_SMM_CONTROL_REGISTER* registers);

  const std::vector<EFI_SMRAM_DESCRIPTOR>& map() const { return map_; }
  const std::vector<SmramAccessCall>& access_calls() const { return access_calls_; }
  const std::vector<SmmPoolCall>& pool_calls() const { return pool_calls_; }
  const std::vector<SmmPoolBlock>& pool_blocks() const { return pool_blocks_; }
  // Each SmmFreePool: the address given and the answer.
  const std::vector<std::pair<uint64_t, EFI_STATUS>>& pool_frees() const { return pool_frees_; }
  const std::vector<SmiRecord>& smis() const { return smis_; }
  uint64_t clear_calls() const { return clear_calls_; }
  // Where the handler copied the CPU data, and how much (0 when it copied nothing).
  uint64_t copied_to() const { return copied_to_; }
  uint64_t copied_size() const { return copied_size_; }
  const SmmConfig& config() const { return config_; }

  // Whether the boot-time window of the hand-off has ended: a Lock succeeded.
  bool locked() const { return locked_; }
  // Runs inside the hand-off SMI, after the header's copy was checked and before the buffer is
  // copied: a test changes the buffer there as other code running meanwhile could.
  std::function<void()> during_hand_off_copy;

  // The region [address, address + size) lies wholly in, or -1.
  int RegionHolding(uint64_t address, uint64_t size) const;
  bool OverlapsSmram(uint64_t address, uint64_t size) const;
  std::vector<uint64_t> OpenRegions() const;

private:
  EFI_STATUS RegionCall(const char* member, UINTN index);
  EFI_STATUS ChangeRegion(const std::string& member, UINTN index);
  void UpdateStates();
  // The software SMI handler (smi_handler.cpp): the CPU data hand-off for data 0x81 and command
  // 0x55, and nothing for any other.
  void RunSoftwareSmi(SmiRecord& smi);
  std::string RefusalOfHandOff(const HandOffVariable& nvs) const;
  std::string RefusalOfDestination(const HandOffVariable& nvs) const;
  // Copies the buffer into SMRAM and checks the copy; the refusal, or empty once it is there.
  std::string CopyIntoSmram(const HandOffVariable& nvs);

  Firmware& firmware_;
  SmmConfig config_;
  std::vector<EFI_SMRAM_DESCRIPTOR> map_;
  std::vector<uint64_t> pool_next_; // per region: the next free byte of its pool
  std::vector<SmramAccessCall> access_calls_;
  std::vector<SmmPoolCall> pool_calls_;
  std::vector<SmmPoolBlock> pool_blocks_; // the blocks handed out and not given back
  std::vector<std::pair<uint64_t, EFI_STATUS>> pool_frees_;
  std::vector<SmiRecord> smis_;
  uint64_t clear_calls_ = 0;
  uint64_t copied_to_ = 0;
  uint64_t copied_size_ = 0;
  bool locked_ = false;
};

} // namespace sim
