// Reading scenario documents into the machine and firmware configurations.
#include "sim/scenario/scenario.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "driver/uefi/guids.h"
#include "sim/firmware/gcd_map.h"
#include "sim/firmware/guid_string.h"
#include "sim/firmware/hob_list.h"
#include "sim/firmware/platform_protocols.h"
#include "sim/scenario/bounded_read.h"
#include "sim/scenario/cpuid_dump.h"
#include "sim/scenario/entry_segments_scenario.h"
#include "sim/scenario/handoff_scenario.h"
#include "sim/scenario/microcode_file.h"
#include "sim/scenario/platform_record_builder.h"
#include "sim/scenario/profile_builder.h"
#include "sim/scenario/scenario_members.h"
#include "sim/scenario/scenario_text.h"
#include "sim/scenario/topology_counts.h"

namespace sim {

using nlohmann::json;

// An empty object in overrides leaves the base's members as they are, while null replaces a value
// like any other non-object. With base {"a": {"x": 1, "y": 2}} and overrides {"a": {"y": 3}} the
// result is {"a": {"x": 1, "y": 3}}. A list is replaced whole, so a scenario that gives one
// machine.memory range drops the default's ranges. The recursion goes as deep as the objects both
// sides share, which LoadScenario bounds by calling CheckNesting first.
void MergeScenario(json& base, const json& overrides) {
  if (!base.is_object() || !overrides.is_object()) {
    base = overrides;
    return;
  }
  for (auto it = overrides.begin(); it != overrides.end(); ++it) {
    if (base.contains(it.key()) && base[it.key()].is_object() && it.value().is_object()) {
      MergeScenario(base[it.key()], it.value());
    } else {
      base[it.key()] = it.value();
    }
  }
}

namespace {

// Walks the document with a stack of its own, since recursion is what must be avoided.
void CheckNesting(const json& document) {
  std::vector<std::pair<const json*, int>> pending = {{&document, 0}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (depth > kDeepestScenarioNesting) {
      throw ScenarioTooDeep();
    }
    if (value->is_structured()) {
      for (const json& inner : *value) {
        pending.emplace_back(&inner, depth + 1);
      }
    }
  }
}

// Ranges of RAM lie inside simulated memory, are not empty and do not overlap: the firmware would
// hand the same page out twice.
std::vector<MemoryRange> ReadMemory(const json& list) {
  std::vector<MemoryRange> ranges;
  for (size_t i = 0; i < ScenarioList(list, "machine.memory").size(); i++) {
    const std::string where = "machine.memory[" + std::to_string(i) + "]";
    MemoryRange range{ScenarioNumber(RequiredMember(list[i], where, "base"), where + ".base"),
                      ScenarioNumber(RequiredMember(list[i], where, "length"), where + ".length")};
    if (range.length == 0 || range.base < kPhysicalBase || range.length > kPhysicalLimit ||
        range.base > kPhysicalLimit - range.length) {
      throw ScenarioError(where, "the range must be non-empty and lie inside simulated memory");
    }
    for (size_t k = 0; k < ranges.size(); k++) {
      if (range.base < ranges[k].base + ranges[k].length &&
          ranges[k].base < range.base + range.length) {
        throw ScenarioError(where, "overlaps machine.memory[" + std::to_string(k) + "]");
      }
    }
    ranges.push_back(range);
  }
  return ranges;
}

// The map of every processor's address width holds the RAM and the APIC pages, and no processor
// has more than the 52 bits the architecture allows.
void CheckAddressWidths(const Scenario& scenario) {
  constexpr unsigned kWidestAddress = 52;
  // Depends on firmware.memory, so ReadMemory must have filled it before this check runs.
  const uint64_t top = GcdPresentTop(scenario.firmware.memory);
  for (size_t k = 0; k < scenario.machine.processors.size(); k++) {
    unsigned bits = scenario.machine.processors[k].profile.physical_address_bits;
    // The upper limit is tested first because a shift by 64 or more is undefined. A width whose
    // end equals the top is enough: 36 bits reach 0x1000000000, which passes for any top up to and
    // including that address.
    if (bits > kWidestAddress || (1ull << bits) < top) {
      char end[24];
      std::snprintf(end, sizeof end, "%#llx", static_cast<unsigned long long>(top));
      // ProfilePath points the message at the entry that supplied the width, which may be an
      // override for this processor and not the common profile.
      throw ScenarioError(ProfilePath(scenario.document["machine"], k, "physical_address_bits") +
                              ".physical_address_bits",
                          std::to_string(bits) + " bits: the width must reach " + end +
                              ", the end of the RAM and the APIC pages, and be at most 52");
    }
  }
}

// Reads an object whose keys are offsets and whose values are what to put there, handing each
// checked pair to `store`. The width, 1 or 4 bytes, decides both which offsets are accepted and
// how large a value may be.
void ReadSetting(const json& settings, const std::string& where, uint64_t width,
                 const std::function<void(uint32_t, uint64_t)>& store) {
  for (auto& [key, value] : ScenarioObject(settings, where).items()) {
    const std::string member = where + "." + key;
    // JSON keys are strings, so the key is wrapped as a JSON value to go through the same number
    // parser as everything else. "0x10" and "16" therefore name the same offset, and the one
    // visited later overwrites the other.
    uint64_t offset = ScenarioNumber(json(key), member, UINT32_MAX);
    if (const char* problem = PlatformCpuSettingProblem(offset, width)) {
      throw ScenarioError(member, problem);
    }
    // The limit follows the width so that the narrowing casts in the callers' store functions lose
    // nothing: 255 is accepted for a byte and 256 is refused.
    store(uint32_t(offset), ScenarioNumber(value, member, width == 1 ? UINT8_MAX : UINT32_MAX));
  }
}

// The answer of the platform's record function, the same for every processor.
void ReadProcessorAnswer(const json& protocol, const std::string& protocol_where,
                         ProcessorAnswerSettings& settings) {
  // Without a processor_answer this is an empty object, so every field below takes its fallback:
  // success, zeros and an empty tag.
  const json answer = ObjectMember(protocol, protocol_where, "processor_answer");
  const std::string where = protocol_where + ".processor_answer";
  settings.status = StringMember(answer, where, "status", "success") == "success"
                        ? EFI_SUCCESS
                        : EFI_DEVICE_ERROR;
  settings.socket_type = uint32_t(NumberMember(answer, where, "socket_type", 0, UINT32_MAX));
  settings.max_core_frequency =
      uint32_t(NumberMember(answer, where, "max_core_frequency", 0, UINT32_MAX));
  settings.max_fsb_frequency =
      uint32_t(NumberMember(answer, where, "max_fsb_frequency", 0, UINT32_MAX));
  // The two frequency lists are kept as full 64-bit values, so they need neither a limit nor a
  // cast.
  settings.core_frequency_list = NumberMember(answer, where, "core_frequency_list", 0);
  settings.fsb_frequency_list = NumberMember(answer, where, "fsb_frequency_list", 0);
  settings.asset_tag = Utf8ToUtf16(StringMember(answer, where, "asset_tag", ""));
  settings.asset_tag_token =
      uint16_t(NumberMember(answer, where, "asset_tag_token", 0, UINT16_MAX));
}

void ReadPlatformProtocol(const json& protocol, PlatformCpuProtocolSettings& settings) {
  const std::string where = "platform.protocol";
  ReadSetting(ObjectMember(protocol, where, "bytes"), where + ".bytes", 1,
              [&](uint32_t offset, uint64_t value) { settings.bytes[offset] = uint8_t(value); });
  ReadSetting(ObjectMember(protocol, where, "dwords"), where + ".dwords", 4,
              [&](uint32_t offset, uint64_t value) { settings.dwords[offset] = uint32_t(value); });
  const std::string counts_where = where + ".processor_counts";
  // ListMember would give an empty list for an absent member, so the default of four counts is
  // supplied here. A value of another type comes through unchanged and is refused by the test that
  // follows.
  const json counts =
      ScenarioObject(protocol, where).value("processor_counts", json::array({1, 1, 1, 64}));
  if (!counts.is_array() || counts.size() != 4) {
    throw ScenarioError(counts_where, "expected four numbers");
  }
  for (size_t i = 0; i < 4; i++) {
    settings.max_processor_factors[i] = uint32_t(
        ScenarioNumber(counts[i], counts_where + "[" + std::to_string(i) + "]", UINT32_MAX));
  }
  settings.max_processor_status =
      StringMember(protocol, where, "processor_counts_status", "success") == "success"
          ? EFI_SUCCESS
          : EFI_DEVICE_ERROR;
  ReadProcessorAnswer(protocol, where, settings.processor_answer);
}

void ReadMicrocodeFiles(const json& list, PlatformCpuProtocolSettings& settings) {
  // The budget covers all patches together: each file is read against what the earlier ones left,
  // so the order of the list decides which entry is reported when the total is too large.
  uint64_t budget = kLargestMicrocodeTotal;
  for (size_t i = 0; i < ScenarioList(list, "platform.microcode").size(); i++) {
    const std::string where = "platform.microcode[" + std::to_string(i) + "]";
    std::vector<uint8_t> patch = ReadMicrocodeFile(ScenarioString(list[i], where), where, budget);
    // The size must be taken before the patch is moved into the settings on the next line. The
    // subtraction counts on ReadMicrocodeFile returning no more than the budget it was given, as
    // the unsigned value would otherwise wrap.
    budget -= patch.size();
    settings.microcode_patches.push_back(std::move(patch));
  }
}

// platform.bist_hob: the BIST HOB an earlier boot phase leaves, a list of {apic_id, bist} laid
// out as the HOB's packed pairs, in order. An empty list is a HOB without data; no member, no HOB.
void ReadBistHob(const json& platform, FirmwareConfig& firmware) {
  if (!platform.contains("bist_hob")) {
    return;
  }
  const json& pairs = ScenarioList(platform["bist_hob"], "platform.bist_hob");
  std::vector<uint8_t> data;
  for (size_t i = 0; i < pairs.size(); i++) {
    const std::string where = "platform.bist_hob[" + std::to_string(i) + "]";
    ScenarioObject(pairs[i], where);
    if (!pairs[i].contains("apic_id")) {
      throw ScenarioError(where, "missing \"apic_id\": a pair names the processor it is for");
    }
    const uint32_t words[2] = {uint32_t(NumberMember(pairs[i], where, "apic_id", 0, UINT32_MAX)),
                               uint32_t(NumberMember(pairs[i], where, "bist", 0, UINT32_MAX))};
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(words);
    data.insert(data.end(), bytes, bytes + sizeof words);
  }
  if (data.size() > LargestGuidHobData()) {
    throw ScenarioError("platform.bist_hob", "a HOB carries at most " +
                                                 std::to_string(LargestGuidHobData()) +
                                                 " bytes of data in the HOB list");
  }
  firmware.hobs.push_back({CpuBistHobGuid, data});
}

void ReadPlatform(const json& platform, Scenario& scenario) {
  const std::string where = "platform.platform_cpu_info";
  const json& info = RequiredMember(platform, "platform", "platform_cpu_info");
  const std::string source = StringMember(info, where, "source", "variable");
  if (source != "variable" && source != "hob" && source != "both" && source != "none") {
    throw ScenarioError(where + ".source", "expected variable, hob, both or none");
  }
  scenario.platform_cpu_info_source = source;
  std::vector<uint8_t> record = BuildPlatformCpuInfoBytes(info);
  // A variable written with no data is deleted, so a record of 0 bytes is no variable at all.
  if ((source == "variable" || source == "both") && !record.empty()) {
    scenario.firmware.variables[VariableKey(EFI_GLOBAL_VARIABLE, "PlatformCpuInfo")] = {
        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, record};
  }
  if (source == "hob" || source == "both") {
    if (record.size() > LargestGuidHobData()) {
      throw ScenarioError(where + ".size", "a HOB carries at most " +
                                               std::to_string(LargestGuidHobData()) +
                                               " bytes of data in the HOB list");
    }
    scenario.firmware.hob_platform_cpu_info = record;
  }
  ReadPlatformProtocol(ObjectMember(platform, "platform", "protocol"),
                       scenario.firmware.platform_cpu);
  ReadMicrocodeFiles(ListMember(platform, "platform", "microcode"), scenario.firmware.platform_cpu);
  ReadBistHob(platform, scenario.firmware);
}

// The protocols a scenario may leave out, by the names of firmware.absent_protocols.
constexpr const char* kOptionalProtocols[] = {"status_code", "platform_cpu", "data_hub",
                                              "metronome",   "hii",          "smm_base",
                                              "smm_access",  "smm_control"};

// Expects config.memory to be filled already, because the SMM settings are read against it.
// Members that are absent take the fallbacks given here.
void ReadFirmware(const json& firmware, FirmwareConfig& config) {
  const std::string where = "firmware";
  const json absent = ListMember(firmware, where, "absent_protocols");
  for (size_t i = 0; i < absent.size(); i++) {
    const std::string member = where + ".absent_protocols[" + std::to_string(i) + "]";
    std::string name = ScenarioString(absent[i], member);
    // The names are listed twice, in kOptionalProtocols and in the message below, so a new
    // optional protocol has to be added to both.
    if (std::find(std::begin(kOptionalProtocols), std::end(kOptionalProtocols), name) ==
        std::end(kOptionalProtocols)) {
      throw ScenarioError(member, "\"" + name +
                                      "\" is none of status_code, platform_cpu, "
                                      "data_hub, metronome, hii, smm_base, smm_access, "
                                      "smm_control");
    }
    config.absent_protocols.insert(name);
  }
  config.fail_allocation_n = NumberMember(firmware, where, "fail_allocation", 0);
  const std::string smm = StringMember(firmware, where, "smm_base", "never");
  if (smm != "never" && smm != "before") {
    throw ScenarioError(where + ".smm_base", "expected never or before (install it later with "
                                             "the install_smm_base action)");
  }
  config.smm_base_at_start = smm == "before";
  config.in_smm = BoolMember(firmware, where, "in_smm", false);
  config.metronome_tick_100ns =
      uint32_t(NumberMember(firmware, where, "metronome_tick_100ns", 10, UINT32_MAX));
  const json fail_hii = ListMember(firmware, where, "fail_hii");
  // The list may name both calls, and each name sets its own status, so the two failures can be
  // combined or used alone.
  for (size_t i = 0; i < fail_hii.size(); i++) {
    const std::string member = where + ".fail_hii[" + std::to_string(i) + "]";
    std::string name = ScenarioString(fail_hii[i], member);
    if (name == "new_pack") {
      config.hii_new_pack_status = EFI_OUT_OF_RESOURCES;
    } else if (name == "new_string") {
      config.hii_new_string_status = EFI_OUT_OF_RESOURCES;
    } else {
      throw ScenarioError(member, "\"" + name + "\" is neither new_pack nor new_string");
    }
  }
  config.hob_list = BoolMember(firmware, where, "hob_list", true);
  config.dxe_services = BoolMember(firmware, where, "dxe_services", true);
  config.entry_segments = ReadEntrySegments(ObjectMember(firmware, where, "entry_segments"));
  // Variables whose SetVariable fails with EFI_DEVICE_ERROR, writing nothing.
  const json failing = ListMember(firmware, where, "fail_set_variable");
  for (size_t i = 0; i < failing.size(); i++) {
    // Set inside the loop so that an empty or absent list leaves the configuration's own status
    // untouched.
    config.fail_set_variable = EFI_DEVICE_ERROR;
    config.fail_set_variable_names.insert(
        ScenarioString(failing[i], where + ".fail_set_variable[" + std::to_string(i) + "]"));
  }
  config.smm = ReadSmm(ObjectMember(firmware, where, "smm"), config.memory);
  config.legacy_bios = ReadLegacyBios(ObjectMember(firmware, where, "legacy_bios"));
  // Has to come last, once both the SMM and the legacy BIOS settings are in the configuration it
  // compares.
  CheckEbdaOutsideSmram(config);
}

std::vector<json> ReadActions(const json& actions) {
  std::vector<json> read;
  // Checks the shape of each action and no more. The "do" string found here is what lets
  // Session::RunAction read the name without a test of its own; an unknown name, or a bad value in
  // another member, comes to light when the action runs.
  for (size_t i = 0; i < ScenarioList(actions, "actions").size(); i++) {
    const json& action = actions[i];
    if (!action.is_object() || !action.contains("do") || !action["do"].is_string()) {
      throw ScenarioError("actions[" + std::to_string(i) + "]",
                          "each action is an object with a \"do\" string");
    }
    read.push_back(action);
  }
  return read;
}

} // namespace

Scenario LoadScenario(const json& overrides) {
  if (!overrides.is_object()) {
    throw ScenarioError("", "a scenario is a JSON object");
  }
  CheckNesting(overrides);
  RefuseUnknownMembers(overrides);
  StringMember(overrides, "", "$schema", ""); // for an editor: only its type is checked
  Scenario scenario;
  scenario.document = json::parse(DefaultScenarioText());
  if (overrides.contains("machine") && overrides["machine"].is_object() &&
      overrides["machine"].contains("profile")) {
    MakeRoomForCpuidDump(scenario.document["machine"]["profile"], overrides["machine"]["profile"]);
  }
  MergeScenario(scenario.document, overrides);
  const json& document = scenario.document;
  const json& machine = RequiredMember(document, "", "machine");
  scenario.machine = BuildMachineConfig(machine);
  FillTopologyCounts(scenario.document, overrides);
  scenario.firmware.memory = ReadMemory(RequiredMember(machine, "machine", "memory"));
  CheckAddressWidths(scenario);
  ReadPlatform(RequiredMember(document, "", "platform"), scenario);
  const json firmware = ObjectMember(document, "", "firmware");
  ReadFirmware(firmware, scenario.firmware);
  const std::string memory_test = StringMember(firmware, "firmware", "memory_test", "after_entry");
  if (memory_test != "after_entry" && memory_test != "never") {
    throw ScenarioError("firmware.memory_test", "expected after_entry or never (install it later "
                                                "with the install_memory_test action)");
  }
  scenario.memory_test_after_entry = memory_test == "after_entry";
  scenario.actions = ReadActions(ListMember(document, "", "actions"));
  return scenario;
}

// Larger than any scenario written by hand or by a script.
constexpr size_t kLargestScenarioText = 16 << 20;

Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ScenarioError("", "cannot open scenario " + path);
  }
  const std::vector<uint8_t> bytes = ReadAtMost(in, kLargestScenarioText);
  const std::string text(bytes.begin(), bytes.end());
  if (in.bad()) {
    throw ScenarioError("", "cannot read scenario " + path);
  }
  if (text.size() > kLargestScenarioText) {
    throw ScenarioError("", path + ": more than " + std::to_string(kLargestScenarioText >> 20) +
                                " MiB, larger than any scenario");
  }
  json document = ParseScenarioText(text, path);
  ResolveMicrocodePaths(document, std::filesystem::path(path).parent_path().string());
  ResolveCpuidDumpPaths(document, std::filesystem::path(path).parent_path().string());
  return LoadScenario(document);
}

} // namespace sim
