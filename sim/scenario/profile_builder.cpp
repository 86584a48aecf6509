// Processor profiles: CPUID leaves and MSRs from a scenario's description of a processor model.
#include "sim/scenario/profile_builder.h"

#include <cstring>
#include <stdexcept>

#include "sim/machine/address_width.h"
#include "sim/machine/mtrr_model.h"
#include "sim/scenario/mtrr_scenario.h"
#include "sim/scenario/scenario.h"

namespace sim {

using nlohmann::json;

namespace {

struct Topology {
  uint32_t packages, cores, threads;
  uint32_t thread_bits, core_bits;
};

uint32_t BitsFor(uint32_t count) {
  uint32_t bits = 0;
  while ((1u << bits) < count) {
    bits++;
  }
  return bits;
}

Topology ReadTopology(const json& machine) {
  const json topology = machine.value("topology", json::object());
  Topology t{};
  t.packages = uint32_t(ScenarioNumber(topology.value("packages", json(1)), "topology.packages"));
  t.cores = uint32_t(ScenarioNumber(topology.value("cores_per_package", json(1)), "topology"));
  t.threads = uint32_t(ScenarioNumber(topology.value("threads_per_core", json(1)), "topology"));
  if (t.packages == 0 || t.cores == 0 || t.threads == 0 || t.cores > 64 || t.threads > 8 ||
      uint64_t(t.packages) * t.cores * t.threads > 255) {
    throw std::runtime_error("machine.topology: 1 to 255 processors, at most 64 cores per "
                             "package and 8 threads per core");
  }
  t.thread_bits = BitsFor(t.threads);
  t.core_bits = BitsFor(t.cores);
  return t;
}

uint32_t Chars(const std::string& text, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++) {
    uint8_t c = offset + i < text.size() ? uint8_t(text[offset + i]) : 0;
    value |= uint32_t(c) << (8 * i);
  }
  return value;
}

uint64_t Key(uint32_t leaf, uint32_t sub_leaf) {
  return (uint64_t(leaf) << 32) | sub_leaf;
}

void AddVendorAndBrand(const json& profile, ProcessorProfile& out) {
  const std::string vendor = profile.value("vendor", "GenuineQorix");
  if (vendor.size() != 12) {
    throw std::runtime_error("profile.vendor: exactly 12 characters");
  }
  uint32_t highest = uint32_t(
      ScenarioNumber(profile.value("max_standard_leaf", json(0xB)), "profile.max_standard_leaf"));
  out.cpuid[Key(0, 0)] = {highest, Chars(vendor, 0), Chars(vendor, 8), Chars(vendor, 4)};
  // 48 characters fill the three leaves with no NUL, as some processors report them.
  const std::string brand = profile.value("brand", "");
  if (brand.size() > 48) {
    throw std::runtime_error("profile.brand: at most 48 characters");
  }
  // Every x86-64 processor has the extended leaves up to the address-size leaf 0x80000008.
  out.cpuid[Key(kLeafHighestExtended, 0)] = {kLeafAddressSizes, 0, 0, 0};
  for (uint32_t leaf = 0; leaf < 3 && !brand.empty(); leaf++) {
    size_t base = leaf * 16;
    out.cpuid[Key(0x80000002 + leaf, 0)] = {Chars(brand, base), Chars(brand, base + 4),
                                            Chars(brand, base + 8), Chars(brand, base + 12)};
  }
}

void AddTopologyLeaves(const Topology& t, uint32_t apic_id, const json& profile,
                       ProcessorProfile& out) {
  uint32_t signature = uint32_t(ScenarioNumber(profile.value("signature", json(0)), "signature"));
  uint32_t ecx = uint32_t(ScenarioNumber(profile.value("features_ecx", json(0)), "features_ecx"));
  uint32_t edx = uint32_t(ScenarioNumber(profile.value("features_edx", json(0)), "features_edx"));
  if (out.x2apic_capable) {
    ecx |= 1u << 21;
  }
  uint32_t logical_per_package = t.cores * t.threads;
  uint32_t ebx = (apic_id << 24) | (std::min(logical_per_package, 255u) << 16) | (8u << 8);
  out.cpuid[Key(1, 0)] = {signature, ebx, ecx, edx};
  // Leaf 4 sub-leaf 0: a level-1 data cache shared by the threads of a core, with the cores per
  // package less one in bits 31-26; sub-leaf 1 ends the list.
  out.cpuid[Key(4, 0)] = {((t.cores - 1) << 26) | ((t.threads - 1) << 14) | (1u << 5) | 1u, 0, 0,
                          0};
  out.cpuid[Key(4, 1)] = {0, 0, 0, 0};
  out.cpuid[Key(0xB, 0)] = {t.thread_bits, t.threads, 0x100, apic_id};
  out.cpuid[Key(0xB, 1)] = {t.thread_bits + t.core_bits, logical_per_package, 0x201, apic_id};
  out.cpuid[Key(0xB, 2)] = {0, 0, 2, apic_id};
}

// "0x4" or "0x4.1" → (leaf, sub-leaf).
uint64_t CpuidKey(const std::string& text) {
  size_t dot = text.find('.');
  uint32_t leaf = uint32_t(ScenarioNumber(json(text.substr(0, dot)), "profile.cpuid"));
  uint32_t sub = dot == std::string::npos
                     ? 0
                     : uint32_t(ScenarioNumber(json(text.substr(dot + 1)), "profile.cpuid"));
  return Key(leaf, sub);
}

ProcessorProfile BuildProfile(const json& profile, const Topology& t, uint32_t apic_id, bool is_bsp,
                              const ProfileMemberPath& path) {
  ProcessorProfile out;
  out.name = profile.value("name", "processor");
  uint64_t vcnt =
      ScenarioNumber(profile.value("variable_mtrr_count", json(8)), path("variable_mtrr_count"));
  if (vcnt > kMaxVariableMtrrPairs) {
    throw std::runtime_error(
        path("variable_mtrr_count") +
        ": 0 to 40 (the pairs lie from 0x200 up to the fixed ranges at 0x250)");
  }
  out.variable_mtrr_count = uint32_t(vcnt);
  out.x2apic_capable = profile.value("x2apic_capable", false);
  uint64_t width = ScenarioNumber(profile.value("physical_address_bits", json(39)),
                                  path("physical_address_bits"));
  if (width < kNarrowestAddressWidth || width > kWidestAddressWidth) {
    throw std::runtime_error(path("physical_address_bits") + ": 32 to 52");
  }
  out.physical_address_bits = uint8_t(width);
  AddVendorAndBrand(profile, out);
  AddTopologyLeaves(t, apic_id, profile, out);
  const auto cpuid_member = profile.value("cpuid", json::object());
  for (auto& [key, value] : cpuid_member.items()) {
    if (!value.is_array() || value.size() != 4) {
      throw std::runtime_error("profile.cpuid." + key + ": four numbers EAX, EBX, ECX, EDX");
    }
    out.cpuid[CpuidKey(key)] = {
        uint32_t(ScenarioNumber(value[0], key)), uint32_t(ScenarioNumber(value[1], key)),
        uint32_t(ScenarioNumber(value[2], key)), uint32_t(ScenarioNumber(value[3], key))};
  }
  if (auto conflict = AddressWidthConflict(out)) {
    throw std::runtime_error(path("physical_address_bits") + " and " + path("cpuid") + ": " +
                             *conflict);
  }
  const auto msrs_member = profile.value("msrs", json::object());
  for (auto& [key, value] : msrs_member.items()) {
    out.msrs[uint32_t(ScenarioNumber(json(key), "profile.msrs"))] =
        ScenarioNumber(value, "profile.msrs." + key);
  }
  out.microcode_revision = uint32_t(
      ScenarioNumber(profile.value("microcode_revision", json(0)), "profile.microcode_revision"));
  out.rejects_microcode = profile.value("rejects_microcode", false);
  if (profile.contains("platform_id")) {
    uint64_t platform_id = ScenarioNumber(profile["platform_id"], "profile.platform_id");
    if (platform_id > 7) {
      throw std::runtime_error("profile.platform_id: 0 to 7");
    }
    out.msrs[0x17] = (out.msrs[0x17] & ~(uint64_t(7) << 50)) | (platform_id << 50);
  }
  BuildScenarioMtrrs(profile, out, path);
  // The APIC base register tells the BSP from the APs (bit 8).
  if (out.msrs.count(0x1B)) {
    out.msrs[0x1B] = is_bsp ? (out.msrs[0x1B] | 0x100) : (out.msrs[0x1B] & ~uint64_t(0x100));
  }
  return out;
}

json ProfileFor(const json& machine, size_t index) {
  json profile = machine.value("profile", json::object());
  for (const json& entry : machine.value("processor_overrides", json::array())) {
    if (ScenarioNumber(entry.value("processor", json(-1)), "processor_overrides") == index) {
      MergeScenario(profile, entry.value("profile", json::object()));
    }
  }
  return profile;
}

// Whether the object has the member named by the dotted path ("mtrrs.variable").
bool HasMember(const json& object, const std::string& dotted) {
  const json* at = &object;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = std::min(dotted.find('.', start), dotted.size());
    std::string key = dotted.substr(start, dot - start);
    if (!at->is_object() || !at->contains(key)) {
      return false;
    }
    at = &(*at)[key];
    start = dot + 1;
  }
  return true;
}

// Where processor k's profile member stands in the document: in the last override of processor
// k that gives it, else in the machine's profile.
std::string ProfileMemberPathFor(const json& machine, size_t index, const std::string& member) {
  std::string where = "machine.profile";
  const json overrides = machine.value("processor_overrides", json::array());
  for (size_t j = 0; j < overrides.size(); ++j) {
    const json& entry = overrides[j];
    if (ScenarioNumber(entry.value("processor", json(-1)), "processor_overrides") == index &&
        HasMember(entry.value("profile", json::object()), member)) {
      where = "machine.processor_overrides[" + std::to_string(j) + "].profile";
    }
  }
  return where + "." + member;
}

} // namespace

MachineConfig BuildMachineConfig(const json& machine) {
  MachineConfig config;
  config.tsc_hz = ScenarioNumber(machine.value("tsc_hz", json(2000000000)), "machine.tsc_hz");
  if (config.tsc_hz == 0) {
    throw std::runtime_error("machine.tsc_hz: must not be 0");
  }
  Topology t = ReadTopology(machine);
  for (uint32_t package = 0; package < t.packages; package++) {
    for (uint32_t core = 0; core < t.cores; core++) {
      for (uint32_t thread = 0; thread < t.threads; thread++) {
        uint32_t apic_id =
            (package << (t.core_bits + t.thread_bits)) | (core << t.thread_bits) | thread;
        size_t index = config.processors.size();
        ProcessorConfig processor;
        processor.apic_id = apic_id;
        processor.package = package;
        ProfileMemberPath path = [&machine, index](const std::string& member) {
          return ProfileMemberPathFor(machine, index, member);
        };
        processor.profile = BuildProfile(ProfileFor(machine, index), t, apic_id, index == 0, path);
        config.processors.push_back(processor);
      }
    }
  }
  return config;
}

} // namespace sim
