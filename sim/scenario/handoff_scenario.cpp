/*
 * Turns the SMM and legacy BIOS members of a scenario into firmware configuration, and throws
 * ScenarioError with the member's path for a value it refuses. SMRAM regions are taken in list
 * order and checked one by one against those accepted before; the RAM ranges decide where a region
 * without a base goes. The check of the extended BIOS data area compares both results, so they
 * must be stored in one FirmwareConfig first.
 */
#include "sim/scenario/handoff_scenario.h"

#include "sim/firmware/smm_model.h"
#include "sim/scenario/scenario_values.h"

namespace sim {

namespace {

const MemoryRange* HighestRange(const std::vector<MemoryRange>& memory) {
  const MemoryRange* highest = nullptr;
  for (const MemoryRange& range : memory) {
    // Strictly greater, so of two ranges with the same end the first stays. An empty list gives
    // null.
    if (highest == nullptr || range.base + range.length > highest->base + highest->length) {
      highest = &range;
    }
  }
  return highest;
}

} // namespace

SmmConfig ReadSmm(const nlohmann::json& smm, const std::vector<MemoryRange>& memory) {
  const std::string where = "firmware.smm";
  ScenarioObject(smm, where);
  SmmConfig config;
  const nlohmann::json regions = ListMember(smm, where, "smram");
  for (size_t i = 0; i < regions.size(); i++) {
    const std::string member = where + ".smram[" + std::to_string(i) + "]";
    ScenarioObject(regions[i], member);
    SmramRegionConfig region;
    region.size = NumberMember(regions[i], member, "size", 0);
    region.locked = BoolMember(regions[i], member, "locked", false);
    if (regions[i].contains("base")) {
      region.base = NumberMember(regions[i], member, "base", 0);
    } else {
      const MemoryRange* top = HighestRange(memory);
      // The region is dropped without an error, so config.smram can be shorter than the scenario's
      // list.
      if (top == nullptr || top->length <= region.size) {
        continue;
      }
      // Rounded down to a page: RAM ending at 0x7FFFF800 and a size of 0x1000 give 0x7FFFE800,
      // then 0x7FFFE000. The mask is 64 bits wide so that bases above 4 GiB keep their high bits.
      region.base = (top->base + top->length - region.size) & ~uint64_t(EFI_PAGE_SIZE - 1);
    }
    // Pushed before the check, which takes the whole list and the index of the new entry and so
    // can compare it with the earlier ones.
    config.smram.push_back(region);
    const std::string problem = SmramRegionProblem(config.smram, config.smram.size() - 1, memory);
    if (!problem.empty()) {
      throw ScenarioError(member, problem);
    }
  }
  const std::string pool = StringMember(smm, where, "allocate_pool", "succeeds");
  if (pool != "succeeds" && pool != "fails") {
    throw ScenarioError(where + ".allocate_pool", "expected succeeds or fails");
  }
  config.allocate_pool_fails = pool == "fails";
  config.smi_trigger_register =
      uint8_t(NumberMember(smm, where, "smi_trigger_register", 0xB2, UINT8_MAX));
  config.smi_data_register =
      uint8_t(NumberMember(smm, where, "smi_data_register", 0xB3, UINT8_MAX));
  return config;
}

LegacyBiosConfig ReadLegacyBios(const nlohmann::json& legacy) {
  const std::string where = "firmware.legacy_bios";
  ScenarioObject(legacy, where);
  LegacyBiosConfig config;
  config.present = BoolMember(legacy, where, "present", false);
  config.ebda_segment =
      uint16_t(NumberMember(legacy, where, "ebda_segment", config.ebda_segment, UINT16_MAX));
  config.ebda_kib = uint8_t(NumberMember(legacy, where, "ebda_kib", config.ebda_kib, UINT8_MAX));
  // Without the member the field keeps its own default, which keeps "not given" apart from a given
  // 0.
  if (legacy.contains("base_memory_kib")) {
    config.base_memory_kib = int(NumberMember(legacy, where, "base_memory_kib", 0, UINT16_MAX));
  }
  return config;
}

void CheckEbdaOutsideSmram(const FirmwareConfig& config) {
  if (!config.legacy_bios.present) {
    return;
  }
  const uint64_t first = uint64_t(config.legacy_bios.ebda_segment) * 16;
  for (size_t i = 0; i < config.smm.smram.size(); i++) {
    const SmramRegionConfig& region = config.smm.smram[i];
    // Comparing the distance from the base avoids base + size, which could wrap. Segment 0x9FC0
    // starts at byte 0x9FC00.
    if (first >= region.base && first - region.base < region.size) {
      throw ScenarioError("firmware.legacy_bios.ebda_segment",
                          "the extended BIOS data area begins inside SMRAM region " +
                              std::to_string(i));
    }
  }
}

} // namespace sim
