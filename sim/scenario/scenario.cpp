// Reading scenario documents into the machine and firmware configurations.
#include "sim/scenario/scenario.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "driver/uefi/guids.h"
#include "sim/firmware/guid_string.h"
#include "sim/scenario/microcode_file.h"
#include "sim/scenario/platform_record_builder.h"
#include "sim/scenario/profile_builder.h"

namespace sim {

using nlohmann::json;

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

uint64_t ScenarioNumber(const json& value, const std::string& where) {
  if (value.is_number_unsigned() || value.is_number_integer()) {
    if (value.is_number_integer() && value.get<int64_t>() < 0) {
      throw std::runtime_error(where + ": a negative number is not allowed here");
    }
    return value.get<uint64_t>();
  }
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    size_t used = 0;
    uint64_t number = 0;
    try {
      number = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) {
      throw std::runtime_error(where + ": \"" + text + "\" is not a number");
    }
    return number;
  }
  throw std::runtime_error(where + ": expected a number");
}

namespace {

const json& Member(const json& object, const char* name, const std::string& where) {
  if (!object.is_object() || !object.contains(name)) {
    throw std::runtime_error(where + ": missing \"" + name + "\"");
  }
  return object.at(name);
}

std::vector<MemoryRange> ReadMemory(const json& list) {
  std::vector<MemoryRange> ranges;
  for (size_t i = 0; i < list.size(); i++) {
    const std::string where = "machine.memory[" + std::to_string(i) + "]";
    MemoryRange range{ScenarioNumber(Member(list[i], "base", where), where + ".base"),
                      ScenarioNumber(Member(list[i], "length", where), where + ".length")};
    if (range.base < kPhysicalBase || range.length > kPhysicalLimit ||
        range.base > kPhysicalLimit - range.length) {
      throw std::runtime_error(where + ": the range must lie inside simulated memory");
    }
    ranges.push_back(range);
  }
  return ranges;
}

void ReadProcessorAnswer(const json& answer, ProcessorAnswerSettings& settings) {
  const std::string where = "platform.protocol.processor_answer";
  if (!answer.is_object()) {
    throw std::runtime_error(where + ": expected an object");
  }
  auto number = [&](const char* name) {
    return ScenarioNumber(answer.value(name, json(0)), where + "." + name);
  };
  auto dword = [&](const char* name) {
    uint64_t value = number(name);
    if (value > 0xFFFFFFFF) {
      throw std::runtime_error(where + "." + name + ": a 32-bit value");
    }
    return uint32_t(value);
  };
  const std::string status = answer.value("status", "success");
  settings.status = status == "success" ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  settings.socket_type = dword("socket_type");
  settings.max_core_frequency = dword("max_core_frequency");
  settings.max_fsb_frequency = dword("max_fsb_frequency");
  settings.core_frequency_list = number("core_frequency_list");
  settings.fsb_frequency_list = number("fsb_frequency_list");
  settings.asset_tag = Utf8ToUtf16(answer.value("asset_tag", ""));
  uint64_t token = number("asset_tag_token");
  if (token > 0xFFFF) {
    throw std::runtime_error(where + ".asset_tag_token: a 16-bit token");
  }
  settings.asset_tag_token = uint16_t(token);
}

void ReadPlatformProtocol(const json& protocol, PlatformCpuProtocolSettings& settings) {
  const auto bytes_member = protocol.value("bytes", json::object());
  for (auto& [key, value] : bytes_member.items()) {
    settings.bytes[uint32_t(ScenarioNumber(key, "platform.protocol.bytes"))] =
        uint8_t(ScenarioNumber(value, "platform.protocol.bytes." + key));
  }
  const auto dwords_member = protocol.value("dwords", json::object());
  for (auto& [key, value] : dwords_member.items()) {
    settings.dwords[uint32_t(ScenarioNumber(key, "platform.protocol.dwords"))] =
        uint32_t(ScenarioNumber(value, "platform.protocol.dwords." + key));
  }
  const json counts = protocol.value("processor_counts", json::array({1, 1, 1, 64}));
  if (!counts.is_array() || counts.size() != 4) {
    throw std::runtime_error("platform.protocol.processor_counts: expected four numbers");
  }
  for (size_t i = 0; i < 4; i++) {
    settings.max_processor_factors[i] = uint32_t(ScenarioNumber(counts[i], "processor_counts"));
  }
  settings.max_processor_status = protocol.value("processor_counts_status", "success") == "success"
                                      ? EFI_SUCCESS
                                      : EFI_DEVICE_ERROR;
  ReadProcessorAnswer(protocol.value("processor_answer", json::object()),
                      settings.processor_answer);
}

void ReadPlatform(const json& platform, Scenario& scenario) {
  const json& info = Member(platform, "platform_cpu_info", "platform");
  scenario.platform_cpu_info_source = info.value("source", "variable");
  std::vector<uint8_t> record = BuildPlatformCpuInfoBytes(info);
  const std::string& source = scenario.platform_cpu_info_source;
  if (source == "variable" || source == "both") {
    scenario.firmware.variables[VariableKey(EFI_GLOBAL_VARIABLE, "PlatformCpuInfo")] = {
        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, record};
  }
  if (source == "hob" || source == "both") {
    scenario.firmware.hob_platform_cpu_info = record;
  }
  if (source != "variable" && source != "hob" && source != "both" && source != "none") {
    throw std::runtime_error("platform.platform_cpu_info.source: expected variable, hob, both "
                             "or none");
  }
  ReadPlatformProtocol(platform.value("protocol", json::object()), scenario.firmware.platform_cpu);
  for (const json& path : platform.value("microcode", json::array())) {
    if (!path.is_string()) {
      throw std::runtime_error("platform.microcode: a list of file paths");
    }
    scenario.firmware.platform_cpu.microcode_patches.push_back(
        ReadMicrocodeFile(path.get<std::string>()));
  }
}

void ReadFirmware(const json& firmware, FirmwareConfig& config) {
  for (const json& name : firmware.value("absent_protocols", json::array())) {
    config.absent_protocols.insert(name.get<std::string>());
  }
  config.fail_allocation_n =
      ScenarioNumber(firmware.value("fail_allocation", json(0)), "firmware.fail_allocation");
  const std::string smm = firmware.value("smm_base", "never");
  if (smm != "never" && smm != "before") {
    throw std::runtime_error("firmware.smm_base: expected never or before (install it later "
                             "with the install_smm_base action)");
  }
  config.smm_base_at_start = smm == "before";
  config.in_smm = firmware.value("in_smm", false);
  config.metronome_tick_100ns = uint32_t(ScenarioNumber(
      firmware.value("metronome_tick_100ns", json(10)), "firmware.metronome_tick_100ns"));
  for (const json& name : firmware.value("fail_hii", json::array())) {
    if (name == "new_pack") {
      config.hii_new_pack_status = EFI_OUT_OF_RESOURCES;
    } else if (name == "new_string") {
      config.hii_new_string_status = EFI_OUT_OF_RESOURCES;
    } else {
      throw std::runtime_error("firmware.fail_hii: expected new_pack or new_string");
    }
  }
  config.hob_list = firmware.value("hob_list", true);
  config.dxe_services = firmware.value("dxe_services", true);
}

} // namespace

Scenario LoadScenario(const json& overrides) {
  if (!overrides.is_object()) {
    throw std::runtime_error("a scenario is a JSON object");
  }
  Scenario scenario;
  scenario.document = json::parse(DefaultScenarioText());
  MergeScenario(scenario.document, overrides);
  const json& document = scenario.document;
  const json& machine = Member(document, "machine", "scenario");
  scenario.machine = BuildMachineConfig(machine);
  scenario.firmware.memory = ReadMemory(Member(machine, "memory", "machine"));
  ReadPlatform(Member(document, "platform", "scenario"), scenario);
  ReadFirmware(document.value("firmware", json::object()), scenario.firmware);
  for (const json& action : document.value("actions", json::array())) {
    if (!action.is_object() || !action.contains("do") || !action["do"].is_string()) {
      throw std::runtime_error("actions: each action is an object with a \"do\" string");
    }
    scenario.actions.push_back(action);
  }
  return scenario;
}

Scenario LoadScenarioFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot open scenario " + path);
  }
  json document;
  try {
    document = json::parse(in);
  } catch (const json::parse_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
  ResolveMicrocodePaths(document, std::filesystem::path(path).parent_path().string());
  return LoadScenario(document);
}

} // namespace sim
