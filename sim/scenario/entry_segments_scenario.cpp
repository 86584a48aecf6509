// The platform's GDT and selectors at the entry, checked by the processor's own load rules: the
// boot phases could not have left the BSP running on a selector that a load of it refuses.
#include "sim/scenario/entry_segments_scenario.h"

#include "sim/machine/segment_loads.h"
#include "sim/scenario/scenario_values.h"

namespace sim {
namespace {

constexpr const char* kWhere = "firmware.entry_segments";
// A GDT limit is 16 bits: at most 8192 descriptors.
constexpr size_t kMostDescriptors = 8192;

std::vector<uint64_t> ReadGdt(const nlohmann::json& list) {
  const std::string where = std::string(kWhere) + ".gdt";
  std::vector<uint64_t> gdt;
  const nlohmann::json& entries = ScenarioList(list, where);
  if (entries.empty() || entries.size() > kMostDescriptors) {
    throw ScenarioError(where, "a GDT holds 1 to 8192 descriptors");
  }
  for (size_t i = 0; i < entries.size(); i++) {
    gdt.push_back(ScenarioNumber(entries[i], where + "[" + std::to_string(i) + "]"));
  }
  return gdt;
}

uint16_t ReadSelector(const nlohmann::json& segments, const char* name, uint16_t fallback,
                      const std::vector<uint64_t>& gdt, SegmentLoad load) {
  const uint16_t selector = uint16_t(NumberMember(segments, kWhere, name, fallback, UINT16_MAX));
  if (std::optional<SegmentFault> fault = SegmentLoadFault(gdt, load, selector)) {
    throw ScenarioError(MemberPath(kWhere, name),
                        "the BSP cannot run on this selector: it " + fault->what);
  }
  return selector;
}

} // namespace

EntrySegments ReadEntrySegments(const nlohmann::json& segments) {
  ScenarioObject(segments, kWhere);
  EntrySegments read;
  if (!segments.contains("gdt")) {
    return read;
  }
  read.gdt = ReadGdt(segments["gdt"]);
  read.cs = ReadSelector(segments, "cs", read.cs, read.gdt, SegmentLoad::kCodeReturn);
  read.ss = ReadSelector(segments, "ss", read.ss, read.gdt, SegmentLoad::kStack);
  read.ds = ReadSelector(segments, "ds", read.ss, read.gdt, SegmentLoad::kData);
  read.es = ReadSelector(segments, "es", read.ss, read.gdt, SegmentLoad::kData);
  read.fs = ReadSelector(segments, "fs", read.ss, read.gdt, SegmentLoad::kData);
  read.gs = ReadSelector(segments, "gs", read.ss, read.gdt, SegmentLoad::kData);
  return read;
}

} // namespace sim
