// Power-on of the firmware model: the memory, HOB list, GCD map and service tables from the
// configuration, the platform's protocols installed on handles of their own, and the timers tied
// to the machine's clock.
#include "sim/firmware/firmware.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver/uefi/guids.h"
#include "sim/firmware/event_model.h"
#include "sim/firmware/gcd_map.h"
#include "sim/firmware/hob_list.h"
#include "sim/firmware/legacy_bios.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/protocol_database.h"
#include "sim/firmware/services.h"
#include "sim/firmware/smm_model.h"
#include "sim/firmware/system_tables.h"
#include "sim/machine/address_width.h"
#include "sim/scenario/scenario_error.h"

namespace sim {

namespace {

std::atomic<Firmware*> active_firmware{nullptr};

} // namespace

// The clock outlives the firmware and cannot drop a listener, so the listener reaches the
// firmware through this link, which the destructor cuts.
struct Firmware::ClockLink {
  std::mutex mutex;
  Firmware* firmware = nullptr;
};

Firmware& ActiveFirmware() {
  Firmware* firmware = Firmware::Active();
  if (firmware == nullptr) {
    std::fprintf(stderr, "sim: a firmware service was called with no firmware powered on\n");
    std::abort();
  }
  return *firmware;
}

EFIAPI EFI_STATUS UnmodelledService() {
  CalledOnBsp(ActiveFirmware(), "a firmware service");
  ActiveFirmware().machine().ReportHazard("the driver called a firmware service the simulator "
                                          "does not provide");
  return EFI_UNSUPPORTED;
}

// The services follow the BSP role: after a BSP switch the new BSP runs the driver's code on the
// firmware's thread, and the old one, now an AP, may not call them.
bool CalledOnBsp(Firmware& firmware, const char* service) {
  Processor* cpu = Machine::Current();
  Machine& machine = firmware.machine();
  if (firmware.OnFirmwareThread() && (cpu == nullptr || cpu == &machine.bsp_processor())) {
    return true;
  }
  std::string where = cpu != nullptr ? "processor " + std::to_string(cpu->index())
                                     : "a thread that is no processor";
  firmware.machine().ReportHazard(std::string(service) + " called on " + where +
                                  ": the firmware's services belong to the BSP");
  return false;
}

Firmware::Firmware(Machine& machine, const FirmwareConfig& config)
    : variables(config.variables), machine_(machine), config_(config),
      firmware_thread_(std::this_thread::get_id()) {
  // A variable holds at least one byte: SetVariable with no data deletes it, so a configuration
  // cannot leave one of 0 bytes behind.
  std::erase_if(variables, [](const auto& entry) { return entry.second.data.empty(); });
  memory_ = std::make_unique<MemoryAllocator>(config.memory, allocations, config.fail_allocation_n,
                                              config.pool_fill);
  events_ = std::make_unique<EventModel>();
  protocols_ = std::make_unique<ProtocolDatabase>(*events_);
  hob_list_ = std::make_unique<HobList>(config.memory);
  if (!config.hob_platform_cpu_info.empty()) {
    hob_list_->AddGuidHob(PlatformCpuInfoHobGuid, config.hob_platform_cpu_info);
  }
  for (const GuidHob& hob : config.hobs) {
    hob_list_->AddGuidHob(hob.name, hob.data);
  }
  unsigned address_bits =
      machine.processor_count() > 0 ? ReportedAddressWidth(machine.processor(0)) : 36;
  gcd_ = std::make_unique<GcdMap>(config.memory, address_bits);
  // Before anything is allocated: the platform keeps these from power-on. The EBDA's byte is
  // written before SMRAM closes, in case a scenario puts the two together.
  legacy_bios_ = std::make_unique<LegacyBiosModel>(*this, config.legacy_bios);
  smm_ = std::make_unique<SmmModel>(*this, config.smm);
  // The phase before DXE builds the page tables first, before any driver allocates.
  LeaveIdentityPageTables();
  tables_ = std::make_unique<ServiceTables>();
  if (config.hob_list) {
    tables_->InstallConfiguration(&EFI_HOB_LIST_GUID, hob_list_->start());
  }
  if (config.dxe_services) {
    tables_->InstallConfiguration(&EFI_DXE_SERVICES_TABLE_GUID, &tables_->dxe);
  }
  platform_ = std::make_unique<PlatformProtocols>();
  BuildStatusCodeProtocol(*platform_);
  BuildFrameworkProtocols(*platform_, config);
  BuildHiiProtocol(*platform_);
  BuildPlatformCpuProtocol(*this, *platform_);
  image_handle_ = protocols_->CreatePermanentHandle();

  Firmware* expected = nullptr;
  if (!active_firmware.compare_exchange_strong(expected, this)) {
    throw std::logic_error("only one firmware can be powered on at a time");
  }
  InstallPlatformProtocols();
  clock_link_ = std::make_shared<ClockLink>();
  clock_link_->firmware = this;
  machine.clock().OnAdvance([link = clock_link_](uint64_t now_ns) {
    bool dispatch = false;
    Firmware* firmware = nullptr;
    {
      std::lock_guard lock(link->mutex);
      firmware = link->firmware;
      if (firmware == nullptr) {
        return;
      }
      firmware->RaiseTimerInterruptIfDue(now_ns);
      dispatch = firmware->OnFirmwareThread();
    }
    // Only on the firmware's own thread, which is also the one that could destroy it. A timer
    // interrupt that an AP's advance raised waits for the BSP's next service call or advance.
    if (dispatch) {
      firmware->DispatchPendingNotifies();
    }
  });
  // Each timer's deadline is a stop of the clock, so that its tick comes at that time even inside
  // a longer stall or advance.
  machine.clock().StopAt([link = clock_link_](uint64_t now_ns) -> std::optional<uint64_t> {
    std::lock_guard lock(link->mutex);
    if (link->firmware == nullptr) {
      return std::nullopt;
    }
    std::lock_guard firmware_lock(link->firmware->mutex());
    return link->firmware->events().NextStop(now_ns);
  });
  // The DXE core dispatches drivers at TPL_APPLICATION, where interrupts are on.
  if (Machine::Current() == &Bsp()) {
    Bsp().interrupt_flag = true;
  }
  LeaveEntrySegments();
  LeaveVirtualWireMode();
}

void Firmware::LeaveEntrySegments() {
  const EntrySegments& segments = config_.entry_segments;
  if (segments.gdt.empty()) {
    return;
  }
  const uint64_t bytes = segments.gdt.size() * sizeof(uint64_t);
  if (bytes > uint64_t(UINT16_MAX) + 1) {
    throw std::invalid_argument("a GDT holds at most 8192 descriptors: its limit is 16 bits");
  }
  const uint64_t base = memory_->AllocateFirmwarePages((bytes + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE,
                                                       EfiBootServicesData);
  if (base == 0) {
    throw ScenarioError("firmware.entry_segments.gdt", "the memory map has no room for the GDT");
  }
  std::memcpy(reinterpret_cast<void*>(base), segments.gdt.data(), bytes);
  Processor& bsp = machine_.bsp_processor();
  bsp.gdtr = DescriptorRegister{uint16_t(bytes - 1), base};
  bsp.cs = segments.cs;
  bsp.ss = segments.ss;
  bsp.ds = segments.ds;
  bsp.es = segments.es;
  bsp.fs = segments.fs;
  bsp.gs = segments.gs;
}

Firmware::~Firmware() {
  {
    std::lock_guard lock(clock_link_->mutex);
    clock_link_->firmware = nullptr;
  }
  for (size_t k = 0; k < machine_.processor_count(); ++k) {
    machine_.processor(k).pending_interrupts.Remove(kTimerInterruptName);
  }
  active_firmware.store(nullptr);
}

Firmware* Firmware::Active() {
  return active_firmware.load();
}

EFI_SYSTEM_TABLE* Firmware::system_table() {
  return &tables_->system;
}

EFI_HANDLE Firmware::image_handle() {
  return image_handle_;
}

void Firmware::InstallPlatformProtocols() {
  struct Entry {
    const char* name;
    const EFI_GUID* guid;
    void* interface;
  };
  const Entry entries[] = {
      {"status_code", &EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &platform_->status_code},
      {"platform_cpu", &PlatformCpuProtocolGuid, platform_->platform_cpu.get()},
      {"data_hub", &EFI_DATA_HUB_PROTOCOL_GUID, &platform_->data_hub},
      {"metronome", &EFI_METRONOME_ARCH_PROTOCOL_GUID, &platform_->metronome},
      {"hii", &EFI_HII_PROTOCOL_GUID, &platform_->hii},
      {"smm_access", &EFI_SMM_ACCESS_PROTOCOL_GUID, &smm_->access},
      {"smm_control", &EFI_SMM_CONTROL_PROTOCOL_GUID, &smm_->control},
  };
  for (const Entry& entry : entries) {
    if (config_.absent_protocols.count(entry.name) == 0) {
      InstallProtocol(*entry.guid, entry.interface);
    }
  }
  if (config_.smm_base_at_start && config_.absent_protocols.count("smm_base") == 0) {
    InstallSmmBase();
  }
  if (legacy_bios_->present()) {
    InstallProtocol(EFI_LEGACY_BIOS_PROTOCOL_GUID, &legacy_bios_->protocol);
  }
}

size_t Firmware::InstallHandOffTrigger() {
  uint64_t* record;
  {
    std::lock_guard lock(mutex_);
    handoff_triggers_.push_back(std::make_unique<uint64_t>(handoff_triggers_.size() + 1));
    record = handoff_triggers_.back().get();
  }
  InstallProtocol(HandOffTriggerProtocolGuid, record);
  return handoff_triggers_.size();
}

EFI_STATUS Firmware::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  if (std::memcmp(&guid, &HandOffTriggerProtocolGuid, sizeof guid) == 0) {
    machine_.AllowInitToAbandonWork(); // the firmware gives the processors up to the OS
  }
  EFI_STATUS status;
  {
    std::lock_guard lock(mutex_);
    EFI_HANDLE target = handle != nullptr ? *handle : nullptr;
    status = protocols_->Install(&target, &guid, interface);
    if (handle != nullptr) {
      *handle = target;
    }
  }
  DispatchPendingNotifies();
  return status;
}

void* Firmware::FindProtocol(const EFI_GUID& guid) const {
  std::lock_guard lock(mutex_);
  const InstalledInterface* installed = protocols_->First(guid);
  return installed != nullptr ? installed->interface : nullptr;
}

void Firmware::InstallSmmBase() {
  {
    std::lock_guard lock(mutex_);
    if (platform_->smm_base_installed) {
      return;
    }
    platform_->smm_base_installed = true;
  }
  InstallProtocol(EFI_SMM_BASE_PROTOCOL_GUID, &platform_->smm_base);
}

// As the event services do, at TPL_HIGH_LEVEL while the queues change.
void Firmware::SignalEventGroup(const EFI_GUID& group) {
  EFI_TPL interrupted = RaiseTpl(TPL_HIGH_LEVEL);
  {
    std::lock_guard lock(mutex_);
    events_->SignalGroup(group);
  }
  RestoreTpl(interrupted);
}

void Firmware::AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  hob_list_->AddGuidHob(name, data);
}

void Firmware::AdvanceClock(uint64_t ns) {
  machine_.clock().Advance(ns);
  DispatchPendingNotifies();
}

void LogSetMemoryAttributes(const char* caller, uint64_t base, uint64_t length, uint64_t attributes,
                            EFI_STATUS status) {
  LogEvent("set_memory_attributes", {{"caller", caller},
                                     {"base", base},
                                     {"length", length},
                                     {"attributes", attributes},
                                     {"status", status}});
}

void Firmware::Stall(uint64_t microseconds, const char* service) {
  LogEvent("stall", {{"us", microseconds}, {"service", service}});
  AdvanceClock(microseconds * 1000);
}

} // namespace sim
