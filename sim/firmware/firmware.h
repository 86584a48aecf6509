// The simulated DXE environment: boot, runtime and DXE services with real function-pointer tables,
// the protocol database, events and timers on the machine's virtual clock, variables, the
// configuration table with the HOB list, and the platform's protocols. All state that a test or the
// report reads is public here.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/uefi/boot_services.h"
#include "driver/uefi/dxe_services.h"
#include "driver/uefi/runtime_services.h"
#include "driver/uefi/protocols/generic_memory_test.h"
#include "driver/uefi/status_code.h"
#include "sim/firmware/hii_strings.h"
#include "sim/machine/machine.h"

namespace sim {

// The offset bits of an address within its page.
constexpr uint64_t kPageMask = EFI_PAGE_SIZE - 1;

// A range of the memory map the firmware allocates from.
struct MemoryRange {
  uint64_t base;
  uint64_t length;
};

struct Allocation {
  uint64_t address;
  uint64_t size; // bytes (pages × 4096 for page allocations)
  EFI_MEMORY_TYPE type;
  bool pool;
  bool freed = false;
};

struct RecordedStatusCode {
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  EFI_GUID caller_id;
  std::vector<uint8_t> data; // the whole extended-data record (header + payload), empty if none
  uint32_t processor;        // index of the processor that sent it
};

struct RecordedDataHubEntry {
  EFI_GUID record_guid;
  EFI_GUID producer;
  uint64_t record_class;
  std::vector<uint8_t> data;
};

// One successful NewPack call: the list's GUID and a copy of each package it pointed to, with the
// string packs chained behind it up to and including the zero-length end.
struct RecordedHiiPackageList {
  EFI_GUID guid;
  std::vector<std::vector<uint8_t>> packages;
  EFI_HII_HANDLE handle;
};

// One SetMemorySpaceAttributes call as the GCD services saw it.
struct GcdAttributeCall {
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
  EFI_STATUS status;
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

// One GetVariable call and what it answered.
struct VariableRead {
  std::string key; // VariableKey(guid, name)
  EFI_STATUS status;
};

// A GUID-extension HOB of the HOB list (the 24-byte header is built from it).
struct GuidHob {
  EFI_GUID name;
  std::vector<uint8_t> data;
};

// What the platform CPU protocol's record function (offset 0x30) answers for every processor. With
// an error status it writes nothing. An asset tag is added as a new string under the HII handle the
// driver passes in, and its token returned; without one, asset_tag_token is returned as it is.
struct ProcessorAnswerSettings {
  EFI_STATUS status = EFI_SUCCESS;
  uint32_t socket_type = 0;
  uint32_t max_core_frequency = 0; // the 4 bytes at 0x12
  uint32_t max_fsb_frequency = 0;  // the 4 bytes at 0x16
  uint64_t core_frequency_list = 0;
  uint64_t fsb_frequency_list = 0;
  std::u16string asset_tag; // empty: none
  uint16_t asset_tag_token = 0;
};

// One call of the record function as the platform saw it.
struct ProcessorAnswerCall {
  uint64_t apic_id;
  EFI_HII_HANDLE string_pack_handle;
  uint32_t location[4]; // package, 0, core, thread
};

// Settings of the platform CPU protocol's interface record (byte offsets as the record has them).
struct PlatformCpuProtocolSettings {
  std::map<uint32_t, uint8_t> bytes;   // 8-bit settings at their offsets
  std::map<uint32_t, uint32_t> dwords; // 32-bit settings at their offsets
  std::vector<std::vector<uint8_t>> microcode_patches;
  // What the next-patch function answers once every patch was served.
  EFI_STATUS microcode_end_status = EFI_NOT_FOUND;
  uint32_t max_processor_factors[4] = {1, 1, 1, 64};
  EFI_STATUS max_processor_status = EFI_SUCCESS;
  uint8_t mp_values[2] = {0, 0}; // the two bytes the function at 0x18 answers
  ProcessorAnswerSettings processor_answer;
};

// The generic memory test protocol: CompatibleRangeTest refuses a range that overlaps one of these
// with EFI_DEVICE_ERROR, and one outside the memory map with EFI_NOT_FOUND.
struct MemoryTestConfig {
  std::vector<MemoryRange> incompatible;
};

// One CompatibleRangeTest call and its answer.
struct RangeTestCall {
  uint64_t start;
  uint64_t length;
  EFI_STATUS status;
};

struct MemoryTestModel;

// The GDT and the selectors the boot phases before the driver leave on the BSP at the entry. With
// no GDT the BSP keeps the descriptor-table register and selectors the machine gave it.
struct EntrySegments {
  std::vector<uint64_t> gdt; // the descriptors, selector 8 × n for entry n
  uint16_t cs = 0x38, ss = 0x30, ds = 0x30, es = 0x30, fs = 0x30, gs = 0x30;
};

// One region of the platform's SMRAM map (a TSEG and the like): page-aligned, inside the RAM of
// the memory map, which the firmware never hands out and reports as reserved. A locked region
// stays closed.
struct SmramRegionConfig {
  uint64_t base = 0;
  uint64_t size = 0;
  bool locked = false;
};

// The SMM side: the SMRAM map of the SMM access protocol, SMRAM pool through the SMM base
// protocol's SmmAllocatePool, and the I/O ports the SMM control protocol names.
struct SmmConfig {
  std::vector<SmramRegionConfig> smram; // empty: no SMRAM
  bool allocate_pool_fails = false;     // SmmAllocatePool answers EFI_OUT_OF_RESOURCES
  uint8_t smi_trigger_register = 0xB2;
  uint8_t smi_data_register = 0xB3;
};

// Legacy BIOS support (a compatibility support module): the legacy BIOS protocol and the BIOS
// data area's word at 0x40E, the segment of the extended BIOS data area, whose first byte gives
// its size in KiB. Both are whatever memory holds.
struct LegacyBiosConfig {
  bool present = false;
  uint16_t ebda_segment = 0x9C00;
  uint8_t ebda_kib = 4;
  // The BIOS data area's word at 0x413, the KiB of base memory a real-mode program may use; -1:
  // the extended BIOS data area's base, rounded down to a KiB.
  int base_memory_kib = -1;
};

struct FirmwareConfig {
  std::vector<MemoryRange> memory;            // usable RAM
  std::vector<uint8_t> hob_platform_cpu_info; // empty: no such HOB
  std::vector<GuidHob> hobs;                  // further GUID HOBs, after the platform record's
  bool hob_list = true;                       // false: no HOB list in the configuration table
  bool dxe_services = true;
  std::map<std::string, Variable> variables; // key: GuidToString(guid) + ":" + UTF-8 name
  std::set<std::string> absent_protocols;    // "status_code", "platform_cpu", "data_hub",
                                             // "metronome", "hii", "smm_base", "smm_access",
                                             // "smm_control"
  bool smm_base_at_start = false;            // install SMM base before the entry
  bool in_smm = false;                       // what InSmm answers
  EFI_STATUS in_smm_status = EFI_SUCCESS;    // on an error InSmm leaves the boolean unwritten
  uint32_t metronome_tick_100ns = 10;
  uint64_t fail_allocation_n = 0; // fail the n-th allocation (1-based), 0: never
  // SetVariable fails with this status (writing nothing) when it is an error, for the variables
  // named in fail_set_variable_names (UTF-8 names), or for every variable when that set is empty.
  EFI_STATUS fail_set_variable = EFI_SUCCESS;
  std::set<std::string> fail_set_variable_names;
  // New pool holds this byte, as pool handed out by real firmware holds old contents; -1 leaves
  // memory as it is.
  int pool_fill = 0xAF;
  PlatformCpuProtocolSettings platform_cpu;
  MemoryTestConfig memory_test;
  // The HII protocol's NewPack and NewString fail with these (changing nothing) when they are
  // errors.
  EFI_STATUS hii_new_pack_status = EFI_SUCCESS;
  EFI_STATUS hii_new_string_status = EFI_SUCCESS;
  EntrySegments entry_segments;
  SmmConfig smm;
  LegacyBiosConfig legacy_bios;
};

// Memory the firmware keeps out of what it hands out from power-on: SMRAM and the extended BIOS
// data area, as a platform's memory map reports them.
struct ReservedRange {
  uint64_t base;
  uint64_t size;
  EFI_MEMORY_TYPE type;
  std::string what; // "SMRAM", "extended BIOS data area"
};

// The BSP's pending request for the firmware's timer interrupt.
inline constexpr const char* kTimerInterruptName = "timer tick";

class MemoryAllocator;
class ProtocolDatabase;
class EventModel;
class HobList;
class GcdMap;
class SmmModel;
class LegacyBiosModel;
struct PlatformProtocols;
struct ServiceTables;

class Firmware {
public:
  Firmware(Machine& machine, const FirmwareConfig& config);
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;
  static Firmware* Active();

  EFI_SYSTEM_TABLE* system_table();
  EFI_HANDLE image_handle();

  // Installs a protocol as another driver would, signalling registered notifications.
  EFI_STATUS InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle = nullptr);
  void* FindProtocol(const EFI_GUID& guid) const; // first installed instance or null
  void InstallSmmBase();                          // the simulator's SMM base protocol
  // Installs the hand-off trigger protocol on a new handle, as the platform's driver that signals
  // the OS hand-off would; each call is another installation. Returns how many there were.
  size_t InstallHandOffTrigger();
  size_t handoff_trigger_installations() const { return handoff_triggers_.size(); }
  // Installs the generic memory test protocol (once; a second call installs nothing more).
  void InstallMemoryTest();
  // The protocol's interface without installing it, for tests that call the functions it serves
  // without the multiprocessor start-up its installation triggers.
  EFI_GENERIC_MEMORY_TEST_PROTOCOL* MemoryTestInterface();
  std::vector<RangeTestCall> range_test_calls() const;
  void SignalEventGroup(const EFI_GUID& group);
  void AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data); // before the end HOB

  // On the BSP's thread: lets in the interrupts the BSP holds pending (a timer tick that an AP's
  // clock advance made due) if its interrupt flag allows, then runs the event notifications allowed
  // at the current TPL (called by the services and after the clock advances). Notify functions run
  // only on the firmware's thread, the one that created it (the BSP's); elsewhere this leaves them
  // pending.
  void DispatchPendingNotifies();

  // The TPL as a DXE core keeps it, on the BSP's thread. Raising to TPL_HIGH_LEVEL turns the BSP's
  // interrupts off. Restoring runs the pending notifies above the restored TPL, highest first, each
  // at its own TPL with interrupts on, and below TPL_HIGH_LEVEL turns interrupts on.
  EFI_TPL RaiseTpl(EFI_TPL new_tpl);
  void RestoreTpl(EFI_TPL old_tpl);
  // Turns the BSP's interrupts on or off as a DXE core does: through the installed
  // EFI_CPU_ARCH_PROTOCOL's EnableInterrupt / DisableInterrupt, and directly (STI / CLI) while no
  // such protocol is installed.
  void SetBspInterrupts(bool enabled);
  // Timer interrupts taken by the BSP: each signals the timers whose time has come.
  uint64_t timer_ticks() const { return timer_ticks_.load(); }

  // What the driver did.
  std::vector<RecordedStatusCode> status_codes;
  std::vector<RecordedDataHubEntry> data_hub;
  std::vector<RecordedHiiPackageList> hii_package_lists;
  std::map<EFI_HII_HANDLE, HiiStringHandle> hii_strings; // the HII string database
  std::vector<Allocation> allocations;
  std::vector<GcdAttributeCall> gcd_attribute_calls;
  std::vector<ProcessorAnswerCall> processor_answer_calls;
  std::map<std::string, Variable> variables;
  std::vector<VariableRead> variable_reads;
  std::vector<ReservedRange> reserved_ranges;
  EFI_TPL current_tpl = TPL_APPLICATION;

  // SetMemorySpaceAttributes hands each accepted change to this first, as a DXE core hands it to
  // the installed EFI_CPU_ARCH_PROTOCOL's SetMemoryAttributes; an error leaves the map unchanged.
  // While it is unset the change goes to the installed EFI_CPU_ARCH_PROTOCOL's SetMemoryAttributes,
  // and without that protocol the GCD map changes on its own.
  std::function<EFI_STATUS(EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes)>
      cpu_set_memory_attributes;

  // The parts of the model, for the services and for tests.
  Machine& machine() { return machine_; }
  const FirmwareConfig& config() const { return config_; }
  std::recursive_mutex& mutex() const { return mutex_; }
  bool OnFirmwareThread() const { return std::this_thread::get_id() == firmware_thread_; }
  MemoryAllocator& memory() { return *memory_; }
  ProtocolDatabase& protocols() { return *protocols_; }
  const ProtocolDatabase& protocols() const { return *protocols_; }
  EventModel& events() { return *events_; }
  HobList& hob_list() { return *hob_list_; }
  GcdMap& gcd() { return *gcd_; }
  PlatformProtocols& platform() { return *platform_; }
  SmmModel& smm() { return *smm_; }
  LegacyBiosModel& legacy_bios() { return *legacy_bios_; }
  ServiceTables& tables() { return *tables_; }

  // Advances the virtual clock (never under the firmware lock), then runs the notifies made due.
  void AdvanceClock(uint64_t ns);
  // A stall of the boot services or the platform: an event of the caller naming the service that
  // stalls ("boot_services" or "platform"), then the advance.
  void Stall(uint64_t microseconds, const char* service);

private:
  void InstallPlatformProtocols();
  // Builds the identity-mapped page tables of the first 4 GiB in memory the firmware keeps and
  // leaves the BSP's CR3 naming them.
  void LeaveIdentityPageTables();
  // Places the platform's GDT in memory the firmware keeps and leaves the BSP running on it.
  void LeaveEntrySegments();
  // From a clock advance on any thread: once a timer's time has come the timer interrupt is
  // raised, and the BSP takes it when its interrupt flag allows.
  void RaiseTimerInterruptIfDue(uint64_t now_ns);
  void TakeTimerInterrupt();
  // Leaves the BSP's local APIC in virtual-wire mode, as the boot phases before the driver do.
  void LeaveVirtualWireMode();

  Machine& machine_;
  FirmwareConfig config_;
  mutable std::recursive_mutex mutex_;
  std::thread::id firmware_thread_;
  // The processor that holds the BSP role now: the firmware's services and its timer tick belong
  // to it, and it follows a BSP switch.
  Processor& Bsp() { return machine_.bsp_processor(); }
  std::atomic<uint64_t> timer_ticks_{0};
  // A timer was due when no processor's APIC let the timer's interrupt in (logged once each time).
  std::atomic<bool> timer_unrouted_{false};
  std::unique_ptr<MemoryAllocator> memory_;
  std::unique_ptr<ProtocolDatabase> protocols_;
  std::unique_ptr<EventModel> events_;
  std::unique_ptr<HobList> hob_list_;
  std::unique_ptr<GcdMap> gcd_;
  std::unique_ptr<PlatformProtocols> platform_;
  std::unique_ptr<SmmModel> smm_;
  std::unique_ptr<LegacyBiosModel> legacy_bios_;
  std::unique_ptr<ServiceTables> tables_;
  // One record per installation of the hand-off trigger protocol: its interface, never read.
  std::vector<std::unique_ptr<uint64_t>> handoff_triggers_;
  std::shared_ptr<MemoryTestModel> memory_test_;
  bool memory_test_installed_ = false;
  EFI_HANDLE image_handle_ = nullptr;
  struct ClockLink;
  std::shared_ptr<ClockLink> clock_link_;
};

// The event of a call of the driver's SetMemoryAttributes, made by `caller` ("gcd", "action").
void LogSetMemoryAttributes(const char* caller, uint64_t base, uint64_t length, uint64_t attributes,
                            EFI_STATUS status);

std::string GuidToString(const EFI_GUID& guid);
std::string VariableKey(const EFI_GUID& guid, const std::string& name);

} // namespace sim
