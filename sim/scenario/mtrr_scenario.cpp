// The "mtrrs" member of a processor profile:
//   {"enabled": true, "fixed_enabled": true, "default_type": "UC",
//    "fixed": {"0x250": "0x0606060606060606", ...},
//    "variable": [{"base": "0x0", "length": "0x80000000", "type": "WB"}, ...]}
// Variable entry n is pair n unless it names its "pair", which must be one the processor has
// (below VCNT); its mask is made from the length and the profile's physical-address width, inside
// which the range must lie. Members left out keep the values of the profile's "msrs". Types are
// taken as given, reserved ones too, so that a scenario can leave the driver a bad state.
#include "sim/scenario/mtrr_scenario.h"

#include "sim/machine/mtrr_model.h"
#include "sim/report/names.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_error.h"
#include "sim/scenario/scenario_values.h"

namespace sim {

using nlohmann::json;

namespace {

// variable_mtrr_count alone sets VCNT; a profile's MTRRCAP gives the other bits, and its VCNT
// field may be 0 or the same count, never another.
void CheckCapability(const ProcessorProfile& out, const ProfileMemberPath& path) {
  auto capability = out.msrs.find(kMtrrCapMsr);
  if (capability != out.msrs.end()) {
    uint64_t vcnt = capability->second & kMtrrCapVariableCount;
    if (vcnt != 0 && vcnt != out.variable_mtrr_count) {
      throw ScenarioError(path("msrs.0xFE"), "bits 7-0 (VCNT " + std::to_string(vcnt) +
                                                 ") contradict " + path("variable_mtrr_count") +
                                                 " (" + std::to_string(out.variable_mtrr_count) +
                                                 "), which alone sets VCNT; leave them 0");
    }
  }
}

void ApplyDefaultType(const json& mtrrs, ProcessorProfile& out, const ProfileMemberPath& path) {
  uint64_t value = out.msrs.contains(kMtrrDefTypeMsr) ? out.msrs[kMtrrDefTypeMsr] : 0;
  if (mtrrs.contains("default_type")) {
    value =
        (value & ~0xFFull) | ScenarioMemoryType(mtrrs["default_type"], path("mtrrs.default_type"));
  }
  if (mtrrs.contains("enabled")) {
    value = ScenarioBool(mtrrs["enabled"], path("mtrrs.enabled")) ? (value | kMtrrDefTypeEnable)
                                                                  : (value & ~kMtrrDefTypeEnable);
  }
  if (mtrrs.contains("fixed_enabled")) {
    value = ScenarioBool(mtrrs["fixed_enabled"], path("mtrrs.fixed_enabled"))
                ? (value | kMtrrDefTypeFixedEnable)
                : (value & ~kMtrrDefTypeFixedEnable);
  }
  out.msrs[kMtrrDefTypeMsr] = value;
}

void ApplyFixed(const json& mtrrs, ProcessorProfile& out, const ProfileMemberPath& path) {
  const json fixed = ObjectMember(mtrrs, path("mtrrs"), "fixed");
  if (!fixed.empty() && (MtrrCapability(out) & kMtrrCapFixedRanges) == 0) {
    throw ScenarioError(path("mtrrs.fixed"), "the processor's MTRRCAP (" + path("msrs.0xFE") +
                                                 ") has no fixed-range registers");
  }
  for (auto& [key, value] : fixed.items()) {
    uint32_t msr = uint32_t(ScenarioNumber(json(key), path("mtrrs.fixed") + "." + key, UINT32_MAX));
    bool known = false;
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      known |= range.msr == msr;
    }
    if (!known) {
      throw ScenarioError(path("mtrrs.fixed") + "." + key, "not a fixed-range MTRR");
    }
    out.msrs[msr] = ScenarioNumber(value, path("mtrrs.fixed") + "." + key);
  }
}

void ApplyVariable(const json& mtrrs, ProcessorProfile& out, const ProfileMemberPath& path) {
  const json variable = ListMember(mtrrs, path("mtrrs"), "variable");
  const unsigned width = out.physical_address_bits;
  const uint64_t limit = 1ull << width; // a width is at most 52 bits
  for (size_t i = 0; i < variable.size(); ++i) {
    std::string where = path("mtrrs.variable") + "[" + std::to_string(i) + "]";
    const json& entry = ScenarioObject(variable[i], where);
    uint64_t pair = ScenarioNumber(entry.value("pair", json(i)), where + ".pair");
    uint64_t base = ScenarioNumber(entry.value("base", json(0)), where + ".base");
    uint64_t length = ScenarioNumber(entry.value("length", json(0)), where + ".length");
    if (pair >= out.variable_mtrr_count) {
      throw ScenarioError(where, "pair " + std::to_string(pair) +
                                     " does not exist; the processor has " +
                                     std::to_string(out.variable_mtrr_count) + " pairs (" +
                                     path("variable_mtrr_count") + ")");
    }
    if (length < 0x1000 || (length & (length - 1)) != 0 || base % length != 0) {
      throw ScenarioError(where, "a power-of-two length of at least 4 KiB with the base a "
                                 "multiple of it");
    }
    if (length > limit || base > limit - length) {
      throw ScenarioError(where, "base " + Hex(base) + " + length " + Hex(length) +
                                     " lies beyond the processor's " + std::to_string(width) +
                                     "-bit physical-address width (" +
                                     path("physical_address_bits") + ")");
    }
    uint8_t type = ScenarioMemoryType(entry.value("type", json("UC")), where + ".type");
    out.msrs[kMtrrPhysBase0 + 2 * uint32_t(pair)] = base | type;
    out.msrs[kMtrrPhysBase0 + 2 * uint32_t(pair) + 1] =
        (~(length - 1) & (limit - 1) & ~0xFFFull) | kMtrrMaskValid;
  }
}

} // namespace

uint8_t ScenarioMemoryType(const json& value, const std::string& where) {
  if (value.is_string()) {
    const std::string name = value.get<std::string>();
    const std::pair<const char*, uint8_t> names[] = {
        {"UC", 0}, {"WC", 1}, {"WT", 4}, {"WP", 5}, {"WB", 6}};
    for (const auto& [text, type] : names) {
      if (name == text) {
        return type;
      }
    }
  }
  uint64_t number = ScenarioNumber(value, where);
  if (number > 0xFF) {
    throw ScenarioError(where, "a memory type is one byte");
  }
  return uint8_t(number);
}

void BuildScenarioMtrrs(const json& profile, ProcessorProfile& out, const ProfileMemberPath& path) {
  CheckCapability(out, path);
  const json mtrrs =
      profile.contains("mtrrs") ? ScenarioObject(profile["mtrrs"], path("mtrrs")) : json::object();
  if (!mtrrs.empty()) {
    ApplyDefaultType(mtrrs, out, path);
    ApplyFixed(mtrrs, out, path);
    ApplyVariable(mtrrs, out, path);
  }
  AddMtrrRegisters(out);
}

} // namespace sim
