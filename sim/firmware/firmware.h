// The simulated DXE environment: boot, runtime and DXE services with real function-pointer tables,
// the protocol database, events and timers on the machine's virtual clock, variables, the
// configuration table with the HOB list, and the platform's protocols. All state that a test or the
// report reads is public here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/uefi/boot_services.h"
#include "driver/uefi/dxe_services.h"
#include "driver/uefi/runtime_services.h"
#include "driver/uefi/status_code.h"
#include "sim/machine/machine.h"

namespace sim {

// A range of the memory map the firmware allocates from.
struct MemoryRange {
  uint64_t base;
  uint64_t length;
};

struct Allocation {
  uint64_t address;
  uint64_t size;  // bytes (pages × 4096 for page allocations)
  EFI_MEMORY_TYPE type;
  bool pool;
  bool freed = false;
};

struct RecordedStatusCode {
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  EFI_GUID caller_id;
  std::vector<uint8_t> data;  // the whole extended-data record (header + payload), empty if none
  uint32_t processor;         // index of the processor that sent it
};

struct RecordedDataHubEntry {
  EFI_GUID record_guid;
  EFI_GUID producer;
  uint64_t record_class;
  std::vector<uint8_t> data;
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// Settings of the platform CPU protocol's interface record (byte offsets as the record has them).
struct PlatformCpuProtocolSettings {
  std::map<uint32_t, uint8_t> bytes;        // 8-bit settings at their offsets
  std::map<uint32_t, uint32_t> dwords;      // 32-bit settings at their offsets
  std::vector<std::vector<uint8_t>> microcode_patches;
  uint32_t max_processor_factors[4] = {1, 1, 1, 64};
  EFI_STATUS max_processor_status = EFI_SUCCESS;
};

struct FirmwareConfig {
  std::vector<MemoryRange> memory;               // usable RAM
  std::vector<uint8_t> hob_platform_cpu_info;   // empty: no such HOB
  bool hob_list = true;                          // false: no HOB list in the configuration table
  bool dxe_services = true;
  std::map<std::string, Variable> variables;     // key: GuidToString(guid) + ":" + UTF-8 name
  std::set<std::string> absent_protocols;        // "status_code", "platform_cpu", "data_hub",
                                                 // "metronome", "hii", "smm_base"
  bool smm_base_at_start = false;                // install SMM base before the entry
  bool in_smm = false;                           // what InSmm answers
  EFI_STATUS in_smm_status = EFI_SUCCESS;
  uint32_t metronome_tick_100ns = 10;
  uint64_t fail_allocation_n = 0;                // fail the n-th allocation (1-based), 0: never
  PlatformCpuProtocolSettings platform_cpu;
};

class Firmware {
 public:
  Firmware(Machine& machine, const FirmwareConfig& config);
  ~Firmware();
  static Firmware* Active();

  EFI_SYSTEM_TABLE* system_table();
  EFI_HANDLE image_handle();

  // Installs a protocol as another driver would, signalling registered notifications.
  EFI_STATUS InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle = nullptr);
  void* FindProtocol(const EFI_GUID& guid) const;  // first installed instance or null
  void InstallSmmBase();                           // the simulator's SMM base protocol
  void SignalEventGroup(const EFI_GUID& group);

  // Dispatches pending event notifications allowed at the current TPL (called by the services and
  // after the clock advances).
  void DispatchPendingNotifies();

  // What the driver did.
  std::vector<RecordedStatusCode> status_codes;
  std::vector<RecordedDataHubEntry> data_hub;
  std::vector<std::vector<uint8_t>> hii_packages;  // each NewPack's package list as bytes
  std::vector<Allocation> allocations;
  std::map<std::string, Variable> variables;
  EFI_TPL current_tpl = TPL_APPLICATION;
};

std::string GuidToString(const EFI_GUID& guid);
std::string VariableKey(const EFI_GUID& guid, const std::string& name);

}  // namespace sim
