// Each processor's MTRR registers, decoded, and the ranges of one memory type they give; the GCD
// map descriptor by descriptor. In the text, a processor whose MTRRs equal the BSP's says so.
#include "sim/report/mtrr_report.h"

#include <sstream>

#include "sim/firmware/gcd_map.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// Decodes each processor's MTRRs into raw registers, variable pairs and the resolved ranges, and
// lists the GCD map beside them. MtrrsJson takes one MtrrState per processor and passes it to
// VariableJson and ResolvedJson, so both describe the same snapshot. The render functions use the
// JSON alone: an absent "base" or a false "defined" there chooses the fallback wording. A pair
// that is not valid still gets an entry, and its range is added only when VariableMtrrBlock
// succeeds.
json VariableJson(const MtrrState& state) {
  json list = json::array();
  for (size_t n = 0; n < state.variable.size(); ++n) {
    const VariableMtrr& pair = state.variable[n];
    json entry = {{"pair", n},
                  {"base_register", pair.base},
                  {"mask_register", pair.mask},
                  {"valid", (pair.mask & kMtrrMaskValid) != 0},
                  {"type", pair.base & 0xFF},
                  {"type_name", MemoryTypeName(uint8_t(pair.base & 0xFF))}};
    uint64_t base = 0, length = 0;
    if (VariableMtrrBlock(state, pair, &base, &length)) {
      entry["base"] = base;
      entry["length"] = length;
    }
    list.push_back(entry);
  }
  return list;
}

json ResolvedJson(const MtrrState& state) {
  json list = json::array();
  for (const TypedRange& range : ResolveMemoryMap(state)) {
    json entry = {{"base", range.base},
                  {"length", range.length},
                  {"type", range.resolved.type},
                  {"type_name", MemoryTypeName(range.resolved.type)},
                  {"defined", range.resolved.defined}};
    // The reason is stored for undefined ranges alone, so a reader must check "defined" before
    // asking for "why".
    if (!range.resolved.defined) {
      entry["why"] = range.resolved.why;
    }
    list.push_back(entry);
  }
  return list;
}

const char* GcdTypeName(uint64_t type) {
  switch (type) {
  case EfiGcdMemoryTypeNonExistent:
    return "non-existent";
  case EfiGcdMemoryTypeReserved:
    return "reserved";
  case EfiGcdMemoryTypeSystemMemory:
    return "system memory";
  case EfiGcdMemoryTypeMemoryMappedIo:
    return "memory-mapped I/O";
  case EfiGcdMemoryTypePersistent:
    return "persistent";
  case EfiGcdMemoryTypeMoreReliable:
    return "more reliable";
  default:
    return "unknown";
  }
}

// Joins the names of the cache bits that are set, in table order: UC and WB together give "UC|WB".
// Bits outside the table are ignored, and "-" stands for none of the six being set, which need not
// mean the value is 0.
std::string CacheAttributeNames(uint64_t attributes) {
  const std::pair<uint64_t, const char*> names[] = {{EFI_MEMORY_UC, "UC"},   {EFI_MEMORY_WC, "WC"},
                                                    {EFI_MEMORY_WT, "WT"},   {EFI_MEMORY_WB, "WB"},
                                                    {EFI_MEMORY_UCE, "UCE"}, {EFI_MEMORY_WP, "WP"}};
  std::string text;
  for (const auto& [bit, name] : names) {
    if ((attributes & bit) != 0) {
      text += (text.empty() ? "" : "|") + std::string(name);
    }
  }
  return text.empty() ? "-" : text;
}

void RenderOneProcessor(std::ostringstream& out, const json& cpu) {
  // The low byte of the default-type register is the memory type; the enable bits were already
  // decoded into "enabled" and "fixed_enabled".
  uint64_t def = cpu["default_type_register"].get<uint64_t>();
  out << "  processor " << cpu["processor"] << ": MTRRs " << (cpu["enabled"] ? "on" : "off")
      << ", fixed ranges " << (cpu["fixed_enabled"] ? "on" : "off") << ", default "
      << MemoryTypeName(uint8_t(def & 0xFF)) << ", " << cpu["variable"].size() << " pairs\n";
  out << "    fixed:";
  for (const json& fixed : cpu["fixed"]) {
    out << " " << Hex(fixed["msr"]) << "=" << Hex(fixed["value"]);
  }
  out << (cpu["fixed"].empty() ? " none (the processor has no fixed-range registers)\n" : "\n");
  for (const json& pair : cpu["variable"]) {
    // Pairs that are not valid are skipped here although the count in the heading includes them,
    // so the heading may say 10 pairs while fewer are printed.
    if (!pair["valid"]) {
      continue;
    }
    out << "    pair " << pair["pair"] << ": ";
    // Without a decoded block the raw base and mask are printed instead, so a valid pair still
    // shows up.
    if (pair.contains("base")) {
      out << Hex(pair["base"]) << " +" << Hex(pair["length"]);
    } else {
      out << "base " << Hex(pair["base_register"]) << " mask " << Hex(pair["mask_register"]);
    }
    out << " " << pair["type_name"].get<std::string>() << "\n";
  }
  out << "    resolved:\n";
  for (const json& range : cpu["resolved"]) {
    // Only the chosen branch is evaluated, so "why" is never read for a defined range, where the
    // key does not exist.
    out << "      " << Hex(range["base"]) << " +" << Hex(range["length"]) << " "
        << (range["defined"] ? range["type_name"].get<std::string>()
                             : "UNDEFINED (" + range["why"].get<std::string>() + ")")
        << "\n";
  }
}

} // namespace

json MtrrsJson(Session& session) {
  json list = json::array();
  Machine& machine = session.machine();
  for (size_t k = 0; k < machine.processor_count(); ++k) {
    MtrrState state = ReadMtrrState(machine.processor(k));
    json fixed = json::array();
    // Without fixed-range support the loop does not run and the list stays empty, which the text
    // reports as having no such registers. Otherwise entry i of the range table supplies the MSR
    // number for state.fixed[i], so both must keep the same order.
    for (size_t i = 0; i < kFixedMtrrRanges.size() && state.fixed_supported; ++i) {
      fixed.push_back({{"msr", kFixedMtrrRanges[i].msr}, {"value", state.fixed[i]}});
    }
    list.push_back({{"processor", k},
                    {"default_type_register", state.default_type},
                    {"enabled", (state.default_type & kMtrrDefTypeEnable) != 0},
                    {"fixed_enabled",
                     state.fixed_supported && (state.default_type & kMtrrDefTypeFixedEnable) != 0},
                    {"fixed", fixed},
                    {"variable", VariableJson(state)},
                    {"resolved", ResolvedJson(state)}});
  }
  return list;
}

json GcdMapJson(Firmware& firmware) {
  json list = json::array();
  // The firmware's lock is held for the whole walk so that the map cannot change under it by way
  // of code that takes the same lock. The result holds copied values and stays usable after the
  // lock is released.
  std::lock_guard lock(firmware.mutex());
  for (const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d : firmware.gcd().descriptors()) {
    list.push_back({{"base", d.BaseAddress},
                    {"length", d.Length},
                    {"capabilities", d.Capabilities},
                    {"attributes", d.Attributes},
                    {"gcd_type", uint64_t(d.GcdMemoryType)},
                    {"gcd_type_name", GcdTypeName(d.GcdMemoryType)}});
  }
  return list;
}

std::string RenderMtrrsText(const json& report) {
  std::ostringstream out;
  if (!report.contains("mtrrs") || report["mtrrs"].empty()) {
    return "";
  }
  out << "\nMTRRs per processor:\n";
  const json& processors = report["mtrrs"];
  for (const json& cpu : processors) {
    // The comparison works on copies with the "processor" index removed, since that number differs
    // between entries and would make them all unequal. Everything else takes part, including the
    // pairs that are not valid.
    json registers = cpu;
    json first = processors[0];
    registers.erase("processor");
    first.erase("processor");
    // Processor 0 always equals itself, so it is excluded here and printed in full as the
    // reference for the others.
    if (cpu["processor"] != 0 && registers == first) {
      out << "  processor " << cpu["processor"] << ": same as processor 0\n";
    } else {
      RenderOneProcessor(out, cpu);
    }
  }
  return out.str();
}

std::string RenderGcdMapText(const json& report) {
  std::ostringstream out;
  if (!report.contains("gcd_map")) {
    return "";
  }
  out << "\nGCD memory-space map:\n";
  for (const json& d : report["gcd_map"]) {
    // The raw attributes follow the names because bits other than the six cache types would
    // otherwise not be visible.
    out << "  " << Hex(d["base"]) << " +" << Hex(d["length"]) << "  "
        << d["gcd_type_name"].get<std::string>() << "  capabilities "
        << CacheAttributeNames(d["capabilities"]) << "  attributes "
        << CacheAttributeNames(d["attributes"]) << " (" << Hex(d["attributes"]) << ")\n";
  }
  return out.str();
}

} // namespace sim
