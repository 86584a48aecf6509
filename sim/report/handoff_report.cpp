// The hand-off section, from the firmware's records, the SMM and legacy BIOS models, the machine's
// view of each AP and the driver's hand-off globals.
#include "sim/report/handoff_report.h"

#include <cstring>
#include <sstream>

#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/s3/smram_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/legacy_bios.h"
#include "sim/firmware/smm_model.h"
#include "sim/machine/control_registers.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/local_apic.h"
#include "sim/report/names.h"
#include "sim/report/smram_view.h"

namespace sim {

namespace {

using nlohmann::json;

// Builds the hand-off section as JSON and renders it as text. HandOffJson gathers the driver's
// globals, the legacy BIOS calls, the parking buffer's memory type, the state of the APs and the
// SMM records, or returns null when there is no trace of a hand-off. RenderHandOffText reads
// nothing but that JSON, so a key that is missing or null there selects a different wording or
// drops a line. Keys written by the builders and keys read by the renderer must therefore change
// together.
constexpr uint32_t kStartupDeliveryMode = 6;

const char* EfiMemoryTypeName(EFI_MEMORY_TYPE type) {
  static const char* const names[] = {"EfiReservedMemoryType",
                                      "EfiLoaderCode",
                                      "EfiLoaderData",
                                      "EfiBootServicesCode",
                                      "EfiBootServicesData",
                                      "EfiRuntimeServicesCode",
                                      "EfiRuntimeServicesData",
                                      "EfiConventionalMemory",
                                      "EfiUnusableMemory",
                                      "EfiACPIReclaimMemory",
                                      "EfiACPIMemoryNVS",
                                      "EfiMemoryMappedIO",
                                      "EfiMemoryMappedIOPortSpace",
                                      "EfiPalCode",
                                      "EfiPersistentMemory"};
  return type < std::size(names) ? names[type] : "an OEM or OS memory type";
}

bool Contains(uint64_t base, uint64_t size, uint64_t address) {
  // Subtracting after the lower-bound test avoids computing base + size, which could wrap at the
  // top of the address space. With base 0x1000 and size 0x1000, address 0x1FFF gives 0xFFF and is
  // inside, while 0x2000 gives 0x1000 and is outside.
  return address >= base && address - base < size;
}

// What the firmware's memory map says of the page at address: a live page allocation, a range
// the platform reserved, free RAM, or no RAM at all.
json MemoryAt(Firmware& firmware, uint64_t address) {
  for (const Allocation& allocation : firmware.allocations) {
    if (!allocation.freed && !allocation.pool &&
        Contains(allocation.address, allocation.size, address)) {
      return {{"type", allocation.type},
              {"type_name", EfiMemoryTypeName(allocation.type)},
              {"held_by", "a page allocation at " + HexText(allocation.address) + " of " +
                              std::to_string(allocation.size / EFI_PAGE_SIZE) + " page(s)"}};
    }
  }
  for (const ReservedRange& range : firmware.reserved_ranges) {
    if (Contains(range.base, range.size, address)) {
      return {{"type", range.type},
              {"type_name", EfiMemoryTypeName(range.type)},
              {"held_by", "the platform's " + range.what}};
    }
  }
  for (const MemoryRange& range : firmware.config().memory) {
    if (Contains(range.base, range.length, address)) {
      return {{"type", EfiConventionalMemory},
              {"type_name", EfiMemoryTypeName(EfiConventionalMemory)},
              {"held_by", "nobody: free memory the OS may take"}};
    }
  }
  return {{"type", nullptr}, {"type_name", nullptr}, {"held_by", "not RAM"}};
}

std::string ModeOf(const Processor& cpu) {
  const uint64_t efer = cpu.Msr(kEferMsr).value_or(0);
  // Protection is tested first because it decides real mode whatever EFER holds. With protection
  // on, the long-mode-active bit separates 64-bit from protected mode, and a processor without
  // EFER reads as 0 and so counts as protected mode.
  if ((cpu.cr0 & kCr0ProtectionEnable) == 0) {
    return "real mode";
  }
  return (efer & kEferLongModeActive) != 0 ? "64-bit mode" : "protected mode";
}

// The page named by the last start-up IPI that reached processor k, or null.
json LastStartupPage(const std::vector<IpiRecord>& ipis, size_t k) {
  json page = nullptr;
  for (const IpiRecord& ipi : ipis) {
    // The delivery mode sits in bits 8 to 10 of the low ICR word and the vector in bits 0 to 7.
    // For 0x469F the mode is 6, a start-up IPI, and the vector 0x9F names the page at 0x9F000.
    if (((ipi.icr_low >> 8) & 7) == kStartupDeliveryMode &&
        std::find(ipi.targets.begin(), ipi.targets.end(), k) != ipi.targets.end()) {
      // The loop does not stop at a match: later records overwrite earlier ones, so the last match
      // in the list is what remains. With no match the page stays null.
      page = uint64_t(ipi.icr_low & 0xFF) * EFI_PAGE_SIZE;
    }
  }
  return page;
}

std::string HowItStopped(LocalApicDevice& apic, const Processor& cpu, size_t k) {
  if (cpu.stopped.load()) {
    return "stopped in the exception handler";
  }
  switch (apic.run_state(k)) {
  case ApRunState::kReset:
    return "never started: waiting for its first start-up IPI since power-on";
  case ApRunState::kWaitForSipi:
    return "waiting for a start-up IPI after an INIT";
  case ApRunState::kAnswerPending:
    return "not yet answering its last start-up IPI";
  case ApRunState::kStarting:
    return "inside the start-up code, never reaching its procedure";
  case ApRunState::kRunning:
    return "still running a procedure";
  case ApRunState::kHalted:
    break;
  }
  const std::vector<ApStartup> startups = apic.startups(k);
  if (startups.empty()) {
    return "halted";
  }
  const ApStartup& last = startups.back();
  if (last.woken != k) {
    const std::string woken = "processor " + std::to_string(last.woken);
    return "halted after the BSP switch to " + woken + ": it returned into " + woken +
           "'s procedure runner and halted at the end of its start-up code";
  }
  if (last.counted) {
    return "halted after recording its presence (BistCollect)";
  }
  if (last.procedure_called) {
    return "halted after its procedure returned";
  }
  return "halted without running a procedure: " + last.halted_because;
}

json CopyLegacyRegionJson(const LegacyBiosModel& legacy) {
  json calls = json::array();
  for (const LegacyCopyCall& call : legacy.copies()) {
    calls.push_back({{"size", call.size},
                     {"destination", call.destination},
                     {"source", call.source},
                     {"status", call.status},
                     {"status_name", StatusName(call.status)}});
  }
  return calls;
}

json NvsVariableJson(Firmware& firmware) {
  // The variable is looked up by GUID and name together. Null means it was never found, which the
  // renderer shows as "not written".
  auto found = firmware.variables.find(VariableKey(SmramCpuDataGuid, "SmramCpuNvs"));
  if (found == firmware.variables.end()) {
    return nullptr;
  }
  json variable = {{"attributes", found->second.attributes}, {"size", found->second.data.size()}};
  // The bytes are decoded only when their size is exactly that of the structure; this also keeps
  // the copy within the data. For any other size just the attributes and size are reported, and
  // the renderer recognises that case by the missing "buffer_size".
  if (found->second.data.size() == sizeof(SmramCpuNvsData)) {
    SmramCpuNvsData nvs;
    std::memcpy(&nvs, found->second.data.data(), sizeof nvs);
    variable["smram_destination"] = uint64_t(nvs.SmramDestination);
    variable["buffer_address"] = uint64_t(nvs.BufferAddress);
    variable["buffer_size"] = uint64_t(nvs.BufferSize);
  }
  return variable;
}

json SmmJson(Session& session) {
  const SmmModel& smm = session.firmware().smm();
  json smram = json::array();
  for (const EFI_SMRAM_DESCRIPTOR& descriptor : smm.map()) {
    smram.push_back({{"base", descriptor.PhysicalStart},
                     {"size", descriptor.PhysicalSize},
                     {"open", (descriptor.RegionState & EFI_SMRAM_OPEN) != 0},
                     {"locked", (descriptor.RegionState & EFI_SMRAM_LOCKED) != 0}});
  }
  json access = json::array();
  for (const SmramAccessCall& call : smm.access_calls()) {
    access.push_back({{"member", call.member},
                      {"index", call.index},
                      {"status", call.status},
                      {"status_name", StatusName(call.status)}});
  }
  json pool = json::array();
  for (const SmmPoolCall& call : smm.pool_calls()) {
    pool.push_back({{"pool_type", call.type},
                    {"size", call.size},
                    {"status", call.status},
                    {"status_name", StatusName(call.status)},
                    {"address", call.address},
                    {"open_regions", call.open_regions}});
  }
  json frees = json::array();
  for (const auto& [address, status] : smm.pool_frees()) {
    frees.push_back(
        {{"address", address}, {"status", status}, {"status_name", StatusName(status)}});
  }
  json smis = json::array();
  for (const SmiRecord& smi : smm.smis()) {
    smis.push_back({{"processor", smi.processor},
                    {"data", smi.data ? json(*smi.data) : json(nullptr)},
                    {"command", smi.command ? json(*smi.command) : json(nullptr)},
                    {"status", smi.status},
                    {"status_name", StatusName(smi.status)},
                    {"hand_off", smi.hand_off},
                    {"copied", smi.copied},
                    {"verdict", smi.verdict},
                    {"open_regions", smi.open_regions}});
  }
  return {{"smram", smram},
          {"access_calls", access},
          {"pool_calls", pool},
          {"pool_frees", frees},
          {"variable", NvsVariableJson(session.firmware())},
          {"smis", smis},
          {"clear_calls", smm.clear_calls()},
          {"smram_view", SmramViewJson(session)}};
}

} // namespace

// Walks the processors in index order, leaves out the BSP, and joins two sources for each AP: the
// APIC model for its start-ups and run state, and the machine for its mode and interrupt flag.
// Without an active APIC model the result is an empty array, not null, so callers can loop over it
// either way.
json ApHaltsJson(Session& session) {
  json aps = json::array();
  LocalApicDevice* apic = LocalApicDevice::Active();
  if (apic == nullptr) {
    return aps;
  }
  Machine& machine = session.machine();
  // The IPI list is fetched once, so all APs are judged against the same records.
  const std::vector<IpiRecord> ipis = apic->ipis();
  for (size_t k = 0; k < machine.processor_count(); k++) {
    if (k == machine.bsp()) {
      continue;
    }
    const Processor& cpu = machine.processor(k);
    // A halted AP names the page whose start-up code it ran to its halt; any other, the page of
    // the last start-up IPI sent to it (one it may have ignored, or not finished yet).
    const std::vector<ApStartup> startups = apic->startups(k);
    const json page = apic->run_state(k) == ApRunState::kHalted && !startups.empty()
                          ? json(startups.back().buffer)
                          : LastStartupPage(ipis, k);
    aps.push_back({{"processor", k},
                   {"apic_id", cpu.apic_id()},
                   {"last_startup_page", page},
                   {"how", HowItStopped(*apic, cpu, k)},
                   {"mode", ModeOf(cpu)},
                   {"interrupt_flag", cpu.interrupt_flag}});
  }
  return aps;
}

json HandOffJson(Session& session) {
  Firmware& firmware = session.firmware();
  if (firmware.handoff_trigger_installations() == 0 && !HandOffDone && ApParkCount == 0 &&
      firmware.smm().smis().empty()) {
    return nullptr;
  }
  const LegacyBiosModel& legacy = firmware.legacy_bios();
  json handoff = {{"trigger_installations", firmware.handoff_trigger_installations()},
                  {"legacy_bios", legacy.present()},
                  {"hand_off_done", HandOffDone != FALSE},
                  {"ap_park_count", ApParkCount}};
  if (legacy.present()) {
    handoff["ebda"] = {{"segment", legacy.config().ebda_segment},
                       {"kib", legacy.config().ebda_kib},
                       {"base", legacy.ebda_base()},
                       {"end", legacy.ebda_end()},
                       {"base_memory_kib_at_power_on", legacy.base_memory_kib_at_power_on()},
                       {"base_memory_kib", legacy.base_memory_kib()}};
  }
  const uint64_t parking = S3Structure != nullptr ? uint64_t(S3Structure->StartupVector) : 0;
  handoff["parking"] = {{"address", parking}, {"memory", MemoryAt(firmware, parking)}};
  handoff["aps"] = ApHaltsJson(session);
  handoff["copy_legacy_region"] = CopyLegacyRegionJson(legacy);
  handoff["smm"] = SmmJson(session);
  return handoff;
}

// ", SMRAM region(s) 0 2 open" for the regions open at a call, or nothing when all were closed.
static std::string OpenRegionsText(const json& open) {
  if (open.empty()) {
    return "";
  }
  std::string text = ", SMRAM region(s)";
  for (const json& index : open) {
    text += " " + std::to_string(index.get<uint64_t>());
  }
  return text + " open";
}

std::string RenderHandOffText(const json& report) {
  if (!report.contains("handoff") || report["handoff"].is_null()) {
    return "";
  }
  const json& handoff = report["handoff"];
  std::ostringstream out;
  out << "\nOS hand-off: trigger installed " << handoff["trigger_installations"]
      << " time(s), hand-off " << (handoff["hand_off_done"].get<bool>() ? "done" : "not done")
      << ", ApParkCount " << handoff["ap_park_count"] << ", legacy BIOS "
      << (handoff["legacy_bios"].get<bool>() ? "present" : "absent") << "\n";
  if (handoff.contains("ebda")) {
    out << "  extended BIOS data area: segment " << HexText(handoff["ebda"]["segment"]) << ", "
        << handoff["ebda"]["kib"] << " KiB, [" << HexText(handoff["ebda"]["base"]) << ", "
        << HexText(handoff["ebda"]["end"]) << "); base memory (0x413) "
        << handoff["ebda"]["base_memory_kib_at_power_on"] << " KiB at power-on, "
        << handoff["ebda"]["base_memory_kib"] << " KiB now\n";
  }
  const json& memory = handoff["parking"]["memory"];
  out << "  parking buffer (start-up vector) " << HexText(handoff["parking"]["address"]) << ": "
      << (memory["type_name"].is_null() ? std::string("no memory type")
                                        : memory["type_name"].get<std::string>())
      << ", held by " << memory["held_by"].get<std::string>() << "\n";
  for (const json& ap : handoff["aps"]) {
    out << "  cpu " << ap["processor"] << " (APIC ID " << ap["apic_id"]
        << "): " << ap["how"].get<std::string>() << ", " << ap["mode"].get<std::string>()
        << ", interrupts " << (ap["interrupt_flag"].get<bool>() ? "on" : "off");
    if (!ap["last_startup_page"].is_null()) {
      out << ", last start-up page " << HexText(ap["last_startup_page"]);
    }
    out << "\n";
  }
  for (const json& call : handoff["copy_legacy_region"]) {
    out << "  CopyLegacyRegion " << call["size"] << " bytes to " << HexText(call["destination"])
        << ": " << call["status_name"].get<std::string>() << "\n";
  }
  const json& smm = handoff["smm"];
  out << "  SMRAM:";
  for (const json& region : smm["smram"]) {
    out << " [" << HexText(region["base"]) << ", +" << HexText(region["size"]) << ") "
        << (region["open"].get<bool>() ? "open" : "closed")
        << (region["locked"].get<bool>() ? " locked" : "");
  }
  out << (smm["smram"].empty() ? " none\n" : "\n");
  out << "  SMRAM opens and closes:";
  for (const json& call : smm["access_calls"]) {
    out << " " << call["member"].get<std::string>() << "(" << call["index"]
        << ")=" << call["status_name"].get<std::string>();
  }
  out << (smm["access_calls"].empty() ? " none\n" : "\n");
  for (const json& call : smm["pool_calls"]) {
    out << "  SmmAllocatePool " << call["size"]
        << " bytes: " << call["status_name"].get<std::string>() << " at "
        << HexText(call["address"]) << OpenRegionsText(call["open_regions"]) << "\n";
  }
  for (const json& free : smm["pool_frees"]) {
    out << "  SmmFreePool " << HexText(free["address"]) << ": "
        << free["status_name"].get<std::string>() << "\n";
  }
  if (smm["variable"].is_null()) {
    out << "  SmramCpuNvs not written\n";
  } else if (smm["variable"].contains("buffer_size")) {
    out << "  SmramCpuNvs (attributes " << smm["variable"]["attributes"] << "): destination "
        << HexText(smm["variable"]["smram_destination"]) << ", buffer "
        << HexText(smm["variable"]["buffer_address"]) << ", " << smm["variable"]["buffer_size"]
        << " bytes\n";
  } else {
    out << "  SmramCpuNvs of " << smm["variable"]["size"] << " bytes\n";
  }
  for (const json& smi : smm["smis"]) {
    out << "  SMI on cpu " << smi["processor"] << ", data "
        << (smi["data"].is_null() ? std::string("none") : HexText(smi["data"])) << ", command "
        << (smi["command"].is_null() ? std::string("none") : HexText(smi["command"])) << ": "
        << smi["verdict"].get<std::string>() << OpenRegionsText(smi["open_regions"]) << "\n";
  }
  out << RenderSmramViewText(smm["smram_view"]);
  return out.str();
}

} // namespace sim
