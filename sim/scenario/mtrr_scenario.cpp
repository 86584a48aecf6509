// The "mtrrs" member of a processor profile:
//   {"enabled": true, "fixed_enabled": true, "default_type": "UC",
//    "fixed": {"0x250": "0x0606060606060606", ...},
//    "variable": [{"base": "0x0", "length": "0x80000000", "type": "WB"}, ...]}
// Variable entry n is pair n unless it names its "pair"; its mask is made from the length and the
// profile's physical-address width. Members left out keep the values of the profile's "msrs".
#include "sim/scenario/mtrr_scenario.h"

#include <stdexcept>

#include "sim/machine/mtrr_model.h"
#include "sim/scenario/scenario.h"

namespace sim {

using nlohmann::json;

namespace {

void ApplyDefaultType(const json& mtrrs, ProcessorProfile& out) {
  uint64_t value = out.msrs.contains(kMtrrDefTypeMsr) ? out.msrs[kMtrrDefTypeMsr] : 0;
  if (mtrrs.contains("default_type")) {
    value = (value & ~0xFFull) | ScenarioMemoryType(mtrrs["default_type"], "mtrrs.default_type");
  }
  if (mtrrs.contains("enabled")) {
    value = ScenarioBool(mtrrs["enabled"], "mtrrs.enabled") ? (value | kMtrrDefTypeEnable)
                                                            : (value & ~kMtrrDefTypeEnable);
  }
  if (mtrrs.contains("fixed_enabled")) {
    value = ScenarioBool(mtrrs["fixed_enabled"], "mtrrs.fixed_enabled")
                ? (value | kMtrrDefTypeFixedEnable)
                : (value & ~kMtrrDefTypeFixedEnable);
  }
  out.msrs[kMtrrDefTypeMsr] = value;
}

void ApplyFixed(const json& mtrrs, ProcessorProfile& out) {
  const json fixed = ObjectMember(mtrrs, "mtrrs", "fixed");
  for (auto& [key, value] : fixed.items()) {
    uint32_t msr = uint32_t(ScenarioNumber(json(key), "mtrrs.fixed." + key, UINT32_MAX));
    bool known = false;
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      known |= range.msr == msr;
    }
    if (!known) {
      throw ScenarioError("mtrrs.fixed." + key, "not a fixed-range MTRR");
    }
    out.msrs[msr] = ScenarioNumber(value, "mtrrs.fixed." + key);
  }
}

void ApplyVariable(const json& mtrrs, ProcessorProfile& out) {
  const json variable = ListMember(mtrrs, "mtrrs", "variable");
  uint64_t width_mask =
      (out.physical_address_bits >= 64 ? ~0ull : (1ull << out.physical_address_bits) - 1);
  for (size_t i = 0; i < variable.size(); ++i) {
    std::string where = "mtrrs.variable[" + std::to_string(i) + "]";
    const json& entry = ScenarioObject(variable[i], where);
    uint64_t pair = ScenarioNumber(entry.value("pair", json(i)), where + ".pair");
    uint64_t base = ScenarioNumber(entry.value("base", json(0)), where + ".base");
    uint64_t length = ScenarioNumber(entry.value("length", json(0)), where + ".length");
    if (pair >= 255 || length < 0x1000 || (length & (length - 1)) != 0 || base % length != 0) {
      throw ScenarioError(where, "a pair below 255 and a power-of-two length of at least 4 KiB "
                                 "with the base a multiple of it");
    }
    uint8_t type = ScenarioMemoryType(entry.value("type", json("UC")), where + ".type");
    out.msrs[kMtrrPhysBase0 + 2 * uint32_t(pair)] = base | type;
    out.msrs[kMtrrPhysBase0 + 2 * uint32_t(pair) + 1] =
        (~(length - 1) & width_mask & ~0xFFFull) | kMtrrMaskValid;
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

void BuildScenarioMtrrs(const json& profile, ProcessorProfile& out) {
  const json mtrrs = ObjectMember(profile, "", "mtrrs");
  if (!mtrrs.empty()) {
    ApplyDefaultType(mtrrs, out);
    ApplyFixed(mtrrs, out);
    ApplyVariable(mtrrs, out);
  }
  AddMtrrRegisters(out);
}

} // namespace sim
