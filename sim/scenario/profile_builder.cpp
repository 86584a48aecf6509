// Processor profiles: CPUID leaves and MSRs from a scenario's description of a processor model.
#include "sim/scenario/profile_builder.h"

#include <cstring>

#include "sim/machine/address_width.h"
#include "sim/machine/feature_registers.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/mtrr_model.h"
#include "sim/scenario/cpuid_dump.h"
#include "sim/scenario/mtrr_scenario.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/startup_check_scenario.h"

namespace sim {

using nlohmann::json;

namespace {

using Topology = ScenarioTopology;

// Finds the smallest width that can number count items: 1 needs 0 bits, 4 needs 2 and 6 needs 3.
// The count must not exceed 2^31, or the shift would run past the word; ReadTopology limits its
// counts long before that.
uint32_t BitsFor(uint32_t count) {
  uint32_t bits = 0;
  while ((1u << bits) < count) {
    bits++;
  }
  return bits;
}

} // namespace

Topology ReadScenarioTopology(const json& machine) {
  const std::string where = "machine.topology";
  const json topology = ObjectMember(machine, "machine", "topology");
  Topology t{};
  t.packages = uint32_t(NumberMember(topology, where, "packages", 1, UINT32_MAX));
  t.cores = uint32_t(NumberMember(topology, where, "cores_per_package", 1, UINT32_MAX));
  t.threads = uint32_t(NumberMember(topology, where, "threads_per_core", 1, UINT32_MAX));
  if (t.packages == 0 || t.cores == 0 || t.threads == 0 || t.cores > 64 || t.threads > 8 ||
      uint64_t(t.packages) * t.cores * t.threads > 255) {
    throw ScenarioError(where, "1 to 255 processors, at most 64 cores per package and 8 threads "
                               "per core");
  }
  t.thread_bits = BitsFor(t.threads);
  t.core_bits = BitsFor(t.cores);
  return t;
}

namespace {

// Packs four characters as a CPUID register holds them, the first in the low byte: "Genu" becomes
// 0x756E6547. Positions past the end of the text give zero bytes.
uint32_t Chars(const std::string& text, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++) {
    uint8_t c = offset + i < text.size() ? uint8_t(text[offset + i]) : 0;
    value |= uint32_t(c) << (8 * i);
  }
  return value;
}

// The map key for a CPUID leaf, with the leaf in the upper half: leaf 4, sub-leaf 1 is
// 0x400000001.
uint64_t Key(uint32_t leaf, uint32_t sub_leaf) {
  return (uint64_t(leaf) << 32) | sub_leaf;
}

void AddVendorAndBrand(const json& profile, const std::string& where, ProcessorProfile& out) {
  const std::string vendor = StringMember(profile, where, "vendor", "GenuineQorix");
  if (vendor.size() != 12) {
    throw ScenarioError(where + ".vendor", "exactly 12 characters");
  }
  uint32_t highest = uint32_t(NumberMember(profile, where, "max_standard_leaf", 0xB, UINT32_MAX));
  // The vendor text reads in the order EBX, EDX, ECX, while the entry is stored as EAX, EBX, ECX,
  // EDX. That is why offset 8 comes before offset 4.
  out.cpuid[Key(0, 0)] = {highest, Chars(vendor, 0), Chars(vendor, 8), Chars(vendor, 4)};
  // 48 characters fill the three leaves with no NUL, as some processors report them.
  const std::string brand = StringMember(profile, where, "brand", "");
  if (brand.size() > 48) {
    throw ScenarioError(where + ".brand", "at most 48 characters");
  }
  // Every x86-64 processor has the extended leaves up to the address-size leaf 0x80000008.
  out.cpuid[Key(kLeafHighestExtended, 0)] = {kLeafAddressSizes, 0, 0, 0};
  // An empty brand adds none of the three brand leaves, although the highest extended leaf
  // reported still lies above them.
  for (uint32_t leaf = 0; leaf < 3 && !brand.empty(); leaf++) {
    size_t base = leaf * 16;
    out.cpuid[Key(0x80000002 + leaf, 0)] = {Chars(brand, base), Chars(brand, base + 4),
                                            Chars(brand, base + 8), Chars(brand, base + 12)};
  }
}

void AddTopologyLeaves(const Topology& t, uint32_t apic_id, const json& profile,
                       const std::string& where, ProcessorProfile& out) {
  uint32_t signature = uint32_t(NumberMember(profile, where, "signature", 0, UINT32_MAX));
  uint32_t ecx = uint32_t(NumberMember(profile, where, "features_ecx", 0, UINT32_MAX));
  uint32_t edx = uint32_t(NumberMember(profile, where, "features_edx", 0, UINT32_MAX));
  if (out.x2apic_capable) {
    ecx |= 1u << 21;
  }
  uint32_t logical_per_package = t.cores * t.threads;
  uint32_t ebx = (apic_id << 24) | (std::min(logical_per_package, 255u) << 16) | (8u << 8);
  out.cpuid[Key(1, 0)] = {signature, ebx, ecx, edx};
  // Leaf 4: the caches the default leaf 2 names (32 KB first-level data and instruction caches
  // and a 256 KB second-level cache of each core, a 2 MB third-level cache of the package, all
  // 8-way with 64-byte lines), each with the cores per package less one in bits 31-26 and the
  // threads sharing it less one in bits 25-14; sub-leaf 4 ends the list.
  struct Cache {
    uint32_t type, level, sets;
    bool per_package;
  };
  const Cache caches[] = {
      {1, 1, 64, false}, {2, 1, 64, false}, {3, 2, 512, false}, {3, 3, 4096, true}};
  for (uint32_t i = 0; i < 4; i++) {
    const Cache& c = caches[i];
    const uint32_t sharing = c.per_package ? t.cores * t.threads - 1 : t.threads - 1;
    const uint32_t eax = ((t.cores - 1) << 26) | (std::min(sharing, 0xFFFu) << 14) | (1u << 8) |
                         (c.level << 5) | c.type;
    out.cpuid[Key(4, i)] = {eax, (7u << 22) | 63u, c.sets - 1, 0};
  }
  out.cpuid[Key(4, 4)] = {0, 0, 0, 0};
  out.cpuid[Key(0xB, 0)] = {t.thread_bits, t.threads, 0x100, apic_id};
  out.cpuid[Key(0xB, 1)] = {t.thread_bits + t.core_bits, logical_per_package, 0x201, apic_id};
  out.cpuid[Key(0xB, 2)] = {0, 0, 2, apic_id};
}

// "0x4" or "0x4.1" → (leaf, sub-leaf).
uint64_t CpuidKey(const std::string& text, const std::string& where) {
  // Without a dot, find gives npos and substr takes the whole text as the leaf, with sub-leaf 0.
  size_t dot = text.find('.');
  uint32_t leaf = uint32_t(ScenarioNumber(json(text.substr(0, dot)), where, UINT32_MAX));
  uint32_t sub = dot == std::string::npos
                     ? 0
                     : uint32_t(ScenarioNumber(json(text.substr(dot + 1)), where, UINT32_MAX));
  return Key(leaf, sub);
}

// Runs after the generated leaves, so an entry here replaces all four registers of a leaf,
// including values built from other profile members. To change one register the scenario has to
// repeat the other three.
void AddCpuidLeaves(const json& profile, const std::string& where, ProcessorProfile& out) {
  const json leaves = ObjectMember(profile, where, "cpuid");
  for (auto& [key, value] : leaves.items()) {
    const std::string member = where + ".cpuid." + key;
    if (!value.is_array() || value.size() != 4) {
      throw ScenarioError(member, "four numbers EAX, EBX, ECX, EDX");
    }
    uint32_t registers[4];
    for (size_t i = 0; i < 4; i++) {
      registers[i] =
          uint32_t(ScenarioNumber(value[i], member + "[" + std::to_string(i) + "]", UINT32_MAX));
    }
    out.cpuid[CpuidKey(key, member)] = {registers[0], registers[1], registers[2], registers[3]};
  }
}

std::string Text(const std::array<uint32_t, 4>& registers, std::initializer_list<size_t> order) {
  std::string text;
  for (size_t index : order) {
    for (unsigned byte = 0; byte < 4; byte++) {
      text += char((registers[index] >> (8 * byte)) & 0xFF);
    }
  }
  return text;
}

// The members a dump gives: vendor, highest standard leaf, brand, signature, features, x2APIC and
// the physical-address width, each as the processor reports it.
json DumpMembers(const CpuidLeaves& dump) {
  json members;
  const auto& leaf0 = dump.at(0);
  members["vendor"] = Text(leaf0, {1, 3, 2});
  members["max_standard_leaf"] = leaf0[0];
  if (auto leaf1 = dump.find(Key(1, 0)); leaf1 != dump.end()) {
    members["signature"] = leaf1->second[0];
    members["features_ecx"] = leaf1->second[2] & ~(1u << 21);
    members["features_edx"] = leaf1->second[3];
    members["x2apic_capable"] = (leaf1->second[2] & (1u << 21)) != 0;
  }
  std::string brand;
  for (uint32_t leaf = 0x80000002; leaf <= 0x80000004 && dump.count(Key(leaf, 0)); leaf++) {
    brand += Text(dump.at(Key(leaf, 0)), {0, 1, 2, 3});
  }
  members["brand"] = brand.substr(0, brand.find('\0'));
  const auto highest = dump.find(Key(kLeafHighestExtended, 0));
  const bool has_widths = highest != dump.end() && highest->second[0] >= kLeafAddressSizes &&
                          dump.count(Key(kLeafAddressSizes, 0));
  members["physical_address_bits"] = has_widths ? dump.at(Key(kLeafAddressSizes, 0))[0] & 0xFF : 36;
  return members;
}

// The profile a dump describes, with the members the scenario gives laid over it.
json WithDumpDefaults(const json& given, const CpuidLeaves& dump) {
  json profile = DumpMembers(dump);
  for (auto& [key, value] : given.items()) {
    if (key != "cpuid_dump") {
      profile[key] = value;
    }
  }
  return profile;
}

// Every leaf of the dump but those the members made (vendor, brand): leaf 1 keeps the members'
// signature and features, and each processor's APIC ID stays its own in leaf 1 and leaf 0xB.
void AddDumpLeaves(const CpuidLeaves& dump, uint32_t apic_id, ProcessorProfile& out) {
  for (const auto& [key, registers] : dump) {
    const uint32_t leaf = uint32_t(key >> 32);
    if (leaf == 0 || (leaf >= 0x80000002 && leaf <= 0x80000004)) {
      continue;
    }
    if (leaf == 1) {
      out.cpuid[key].Ebx = (registers[1] & 0x00FFFFFF) | ((apic_id & 0xFF) << 24);
      continue;
    }
    out.cpuid[key] = {registers[0], registers[1], registers[2],
                      leaf == 0xB ? apic_id : registers[3]};
  }
}

void AddMsrs(const json& profile, const std::string& where, ProcessorProfile& out) {
  const json msrs = ObjectMember(profile, where, "msrs");
  for (auto& [key, value] : msrs.items()) {
    const std::string member = where + ".msrs." + key;
    const uint32_t index = uint32_t(ScenarioNumber(json(key), member, UINT32_MAX));
    // Stored before the check below, because the bank count is read back from the finished map.
    out.msrs[index] = ScenarioNumber(value, member);
    if (index == kMachineCheckCapabilityMsr &&
        MachineCheckBankCount(out.msrs) > kMachineCheckMaxBanks) {
      throw ScenarioError(member, "at most 32 machine-check banks in bits 7-0");
    }
  }
}

// msr_writable_bits: MSR index → the bits of it the model lets software change.
void AddWritableBits(const json& profile, const std::string& where, ProcessorProfile& out) {
  const json bits = ObjectMember(profile, where, "msr_writable_bits");
  for (auto& [key, value] : bits.items()) {
    const std::string member = where + ".msr_writable_bits." + key;
    const uint32_t index = uint32_t(ScenarioNumber(json(key), member, UINT32_MAX));
    out.msr_writable_bits[index] = ScenarioNumber(value, member);
  }
}

// A power-on value cannot hold a bit whose feature the CPUID does not enumerate: the processor
// does not have it.
void CheckNoAbsentFeatureBits(const json& profile, const std::string& where,
                              const ProcessorProfile& out) {
  const json msrs = ObjectMember(profile, where, "msrs");
  for (auto& [key, value] : msrs.items()) {
    const uint32_t index = uint32_t(ScenarioNumber(json(key), where + ".msrs." + key, UINT32_MAX));
    const uint64_t absent = out.msrs.at(index) & MsrBitsNotEnumerated(out, index);
    if (absent != 0) {
      throw ScenarioError(where + ".msrs." + key,
                          "bits " + HexText(absent) +
                              " belong to features the profile's CPUID does not enumerate");
    }
  }
}

ProcessorProfile BuildProfile(const json& given, const std::string& where, const Topology& t,
                              uint32_t apic_id, bool is_bsp) {
  ScenarioObject(given, where);
  std::optional<CpuidLeaves> dump;
  if (given.contains("cpuid_dump")) {
    dump = ReadCpuidDump(StringMember(given, where, "cpuid_dump", ""), where + ".cpuid_dump");
  }
  const json profile = dump ? WithDumpDefaults(given, *dump) : given;
  ProcessorProfile out;
  out.name = StringMember(profile, where, "name", "processor");
  const ProfileMemberPath path = [&where](const std::string& member) {
    return where + "." + member;
  };
  // The pairs lie from MSR 0x200 up, below the first fixed-range register at 0x250.
  out.variable_mtrr_count =
      uint32_t(NumberMember(profile, where, "variable_mtrr_count", 8, kMaxVariableMtrrPairs));
  out.x2apic_capable = BoolMember(profile, where, "x2apic_capable", false);
  out.physical_address_bits =
      uint8_t(NumberMember(profile, where, "physical_address_bits", 39, kWidestAddressWidth));
  if (out.physical_address_bits < kNarrowestAddressWidth) {
    throw ScenarioError(path("physical_address_bits"), "32 to 52");
  }
  AddVendorAndBrand(profile, where, out);
  AddTopologyLeaves(t, apic_id, profile, where, out);
  if (dump) {
    AddDumpLeaves(*dump, apic_id, out);
  }
  AddCpuidLeaves(profile, where, out);
  if (auto conflict = AddressWidthConflict(out)) {
    throw ScenarioError(path("physical_address_bits") + " and " + path("cpuid"), *conflict);
  }
  AddMsrs(profile, where, out);
  AddWritableBits(profile, where, out);
  CheckNoAbsentFeatureBits(profile, where, out);
  out.microcode_revision =
      uint32_t(NumberMember(profile, where, "microcode_revision", 0, UINT32_MAX));
  out.rejects_microcode = BoolMember(profile, where, "rejects_microcode", false);
  if (profile.contains("platform_id")) {
    uint64_t platform_id = NumberMember(profile, where, "platform_id", 0, 7);
    out.msrs[0x17] = (out.msrs[0x17] & ~(uint64_t(7) << 50)) | (platform_id << 50);
  }
  BuildScenarioMtrrs(profile, out, path);
  // The APIC base register tells the BSP from the APs (bit 8).
  if (out.msrs.count(0x1B)) {
    out.msrs[0x1B] = is_bsp ? (out.msrs[0x1B] | 0x100) : (out.msrs[0x1B] & ~uint64_t(0x100));
  }
  return out;
}

} // namespace

void MakeRoomForCpuidDump(json& profile, const json& changes) {
  if (!changes.is_object() || !changes.contains("cpuid_dump") || !profile.is_object()) {
    return;
  }
  for (const char* member : {"vendor", "brand", "max_standard_leaf", "signature", "features_ecx",
                             "features_edx", "x2apic_capable", "physical_address_bits", "cpuid"}) {
    profile.erase(member);
  }
}

namespace {

// The index of each processor_overrides entry that names processor k, and its profile changes.
std::vector<std::pair<size_t, json>> OverridesFor(const json& machine, size_t k) {
  std::vector<std::pair<size_t, json>> found;
  const json overrides = ListMember(machine, "machine", "processor_overrides");
  for (size_t i = 0; i < overrides.size(); i++) {
    const std::string where = "machine.processor_overrides[" + std::to_string(i) + "]";
    const json& entry = ScenarioObject(overrides[i], where);
    if (ScenarioNumber(RequiredMember(entry, where, "processor"), where + ".processor") == k) {
      found.emplace_back(i, ObjectMember(entry, where, "profile"));
    }
  }
  return found;
}

// An override for a processor the topology does not have would be dropped without a word.
void CheckOverridesNameProcessors(const json& machine, size_t count) {
  const json overrides = ListMember(machine, "machine", "processor_overrides");
  for (size_t i = 0; i < overrides.size(); i++) {
    const std::string where = "machine.processor_overrides[" + std::to_string(i) + "].processor";
    // Reads "processor" without testing for it. OverridesFor has been through the entries by the
    // time this runs and throws if one lacks it, so this check has to stay after the loop that
    // builds the processors.
    uint64_t k = ScenarioNumber(overrides[i]["processor"], where);
    if (k >= count) {
      throw ScenarioError(where, "no processor " + std::to_string(k) + ": the topology has " +
                                     std::to_string(count));
    }
  }
}

// The APIC ID an override gives processor k (the last one that gives it), else the topology's.
// The ID is 8 bits wide in xAPIC mode, and 0xFF is the broadcast destination there.
uint32_t ApicIdFor(const json& machine, size_t k, uint32_t from_topology) {
  constexpr uint64_t kBroadcast = 0xFF;
  uint32_t apic_id = from_topology;
  const json overrides = ListMember(machine, "machine", "processor_overrides");
  for (size_t i = 0; i < overrides.size(); i++) {
    const std::string where = "machine.processor_overrides[" + std::to_string(i) + "]";
    if (ScenarioNumber(overrides[i]["processor"], where + ".processor") != k ||
        !overrides[i].contains("apic_id")) {
      continue;
    }
    uint64_t value = ScenarioNumber(overrides[i]["apic_id"], where + ".apic_id");
    if (value >= kBroadcast) {
      throw ScenarioError(where + ".apic_id", "must be below 0xFF");
    }
    // The loop goes on after a match, which is what makes the last entry win.
    apic_id = static_cast<uint32_t>(value);
  }
  return apic_id;
}

// Two processors with one APIC ID could not be told apart by an IPI.
void CheckApicIdsUnique(const MachineConfig& config) {
  // IDs made from the topology differ among themselves, so a clash involves an override. With
  // processors 0 to 3 numbered 0 to 3, giving processor 1 the ID 3 clashes with processor 3, which
  // no override names.
  for (size_t k = 0; k < config.processors.size(); k++) {
    for (size_t other = 0; other < k; other++) {
      if (config.processors[k].apic_id == config.processors[other].apic_id) {
        throw ScenarioError("machine.processor_overrides",
                            "processors " + std::to_string(other) + " and " + std::to_string(k) +
                                " have the same APIC ID " +
                                std::to_string(config.processors[k].apic_id));
      }
    }
  }
}

// machine.ap_faults: {"processor": K, "answers_after_us": N} and {"processor": K,
// "stops_in_startup": true}; the BSP starts no AP code, so only APs may be named.
void ReadApFaults(const json& machine, MachineConfig& config) {
  const json faults = ListMember(machine, "machine", "ap_faults");
  for (size_t i = 0; i < faults.size(); i++) {
    const std::string where = "machine.ap_faults[" + std::to_string(i) + "]";
    const json& entry = ScenarioObject(faults[i], where);
    uint64_t k = ScenarioNumber(RequiredMember(entry, where, "processor"), where + ".processor");
    if (k == 0 || k >= config.processors.size()) {
      throw ScenarioError(where + ".processor", "no AP " + std::to_string(k) +
                                                    ": the topology has APs 1 to " +
                                                    std::to_string(config.processors.size() - 1));
    }
    ProcessorConfig& processor = config.processors[k];
    // At most an hour of virtual time, so that the nanoseconds fit.
    processor.answer_delay_ns =
        NumberMember(entry, where, "answers_after_us", 0, 3600000000) * 1000;
    processor.stops_in_startup = BoolMember(entry, where, "stops_in_startup", false);
  }
}

std::string OverridePath(size_t entry) {
  return "machine.processor_overrides[" + std::to_string(entry) + "].profile";
}

} // namespace

// Tells where a profile member of processor k was last given, so that an error found later can
// point there. If overrides 0 and 2 both name k and contain the member, the path is that of
// override 2. If none contains it, the path is the shared profile's, whether or not the member is
// there. Only top-level members are looked up.
std::string ProfilePath(const json& machine, size_t k, const char* member) {
  std::string path = "machine.profile";
  for (const auto& [entry, changes] : OverridesFor(machine, k)) {
    if (changes.contains(member)) {
      path = OverridePath(entry);
    }
  }
  return path;
}

MachineConfig BuildMachineConfig(const json& machine) {
  ScenarioObject(machine, "machine");
  MachineConfig config;
  config.tsc_hz = NumberMember(machine, "machine", "tsc_hz", 2000000000);
  if (config.tsc_hz == 0) {
    throw ScenarioError("machine.tsc_hz", "must not be 0");
  }
  Topology t = ReadScenarioTopology(machine);
  // The shared profile is checked on its own first, so that an error found for one processor
  // lies in the overrides that name it.
  const json shared = ObjectMember(machine, "machine", "profile");
  BuildProfile(shared, "machine.profile", t, 0, true);
  for (uint32_t package = 0; package < t.packages; package++) {
    for (uint32_t core = 0; core < t.cores; core++) {
      for (uint32_t thread = 0; thread < t.threads; thread++) {
        size_t index = config.processors.size();
        uint32_t apic_id = ApicIdFor(machine, index,
                                     (package << (t.core_bits + t.thread_bits)) |
                                         (core << t.thread_bits) | thread);
        json profile = shared;
        std::string where = "machine.profile";
        for (const auto& [entry, changes] : OverridesFor(machine, index)) {
          MakeRoomForCpuidDump(profile, changes);
          MergeScenario(profile, changes);
          where = OverridePath(entry);
        }
        ProcessorConfig processor;
        processor.apic_id = apic_id;
        processor.package = package;
        processor.profile = BuildProfile(profile, where, t, apic_id, index == 0);
        config.processors.push_back(processor);
      }
    }
  }
  CheckOverridesNameProcessors(machine, config.processors.size());
  CheckApicIdsUnique(config);
  config.startup_check = ReadStartupCheck(machine);
  ReadApFaults(machine, config);
  return config;
}

} // namespace sim
