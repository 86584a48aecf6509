// The scenario format's members, and the refusal of any other.
#include "sim/scenario/scenario_members.h"

#include <algorithm>

#include "sim/scenario/platform_record_builder.h"
#include "sim/scenario/scenario_error.h"

namespace sim {
namespace {

using nlohmann::json;

const MemberShape kValue{ShapeKind::kValue, {}};

// Members that hold plain values, followed by those with shapes of their own.
MemberShape Object(std::initializer_list<const char*> values,
                   std::initializer_list<ShapeMember> structured = {}) {
  MemberShape shape{ShapeKind::kObject, {}};
  for (const char* name : values) {
    shape.members.push_back({name, &kValue});
  }
  shape.members.insert(shape.members.end(), structured.begin(), structured.end());
  return shape;
}

MemberShape Of(ShapeKind kind, const MemberShape& element) {
  return {kind, {}, &element};
}

const MemberShape& ProfileShape() {
  static const MemberShape variable = Object({"pair", "base", "length", "type"});
  static const MemberShape variable_list = Of(ShapeKind::kList, variable);
  static const MemberShape fixed = Of(ShapeKind::kMap, kValue);
  static const MemberShape mtrrs = Object({"enabled", "fixed_enabled", "default_type"},
                                          {{"fixed", &fixed}, {"variable", &variable_list}});
  static const MemberShape registers = Of(ShapeKind::kMap, kValue);
  static const MemberShape profile =
      Object({"name", "vendor", "brand", "max_standard_leaf", "signature", "features_ecx",
              "features_edx", "variable_mtrr_count", "x2apic_capable", "physical_address_bits",
              "microcode_revision", "rejects_microcode", "platform_id", "cpuid_dump"},
             {{"msrs", &registers},
              {"msr_writable_bits", &registers},
              {"cpuid", &registers},
              {"mtrrs", &mtrrs}});
  return profile;
}

const MemberShape& MachineShape() {
  static const MemberShape topology = Object({"packages", "cores_per_package", "threads_per_core"});
  static const MemberShape range = Object({"base", "length"});
  static const MemberShape memory = Of(ShapeKind::kList, range);
  static const MemberShape override_entry =
      Object({"processor", "apic_id"}, {{"profile", &ProfileShape()}});
  static const MemberShape overrides = Of(ShapeKind::kList, override_entry);
  static const MemberShape fault = Object({"processor", "answers_after_us", "stops_in_startup"});
  static const MemberShape faults = Of(ShapeKind::kList, fault);
  static const MemberShape patch = Object({"offset", "value"});
  static const MemberShape patches = Of(ShapeKind::kList, patch);
  static const MemberShape startup_check =
      Object({"enabled"}, {{"emulated_buffer_patches", &patches}});
  static const MemberShape machine = Object({"tsc_hz"}, {{"topology", &topology},
                                                         {"startup_check", &startup_check},
                                                         {"memory", &memory},
                                                         {"profile", &ProfileShape()},
                                                         {"processor_overrides", &overrides},
                                                         {"ap_faults", &faults}});
  return machine;
}

MemberShape PlatformCpuInfoFieldsShape() {
  MemberShape fields{ShapeKind::kObject, {}};
  for (const PlatformCpuInfoField& field : PlatformCpuInfoFields()) {
    fields.members.push_back({field.name, &kValue});
  }
  return fields;
}

const MemberShape& PlatformShape() {
  static const MemberShape fields = PlatformCpuInfoFieldsShape();
  static const MemberShape info = Object({"source", "size", "bytes"}, {{"fields", &fields}});
  static const MemberShape settings = Of(ShapeKind::kMap, kValue);
  static const MemberShape answer =
      Object({"status", "socket_type", "max_core_frequency", "max_fsb_frequency",
              "core_frequency_list", "fsb_frequency_list", "asset_tag", "asset_tag_token"});
  static const MemberShape protocol =
      Object({"processor_counts", "processor_counts_status"},
             {{"bytes", &settings}, {"dwords", &settings}, {"processor_answer", &answer}});
  static const MemberShape bist_pair = Object({"apic_id", "bist"});
  static const MemberShape bist_hob = Of(ShapeKind::kList, bist_pair);
  static const MemberShape platform =
      Object({"microcode"},
             {{"platform_cpu_info", &info}, {"protocol", &protocol}, {"bist_hob", &bist_hob}});
  return platform;
}

const MemberShape& FirmwareShape() {
  static const MemberShape region = Object({"base", "size", "locked"});
  static const MemberShape smram = Of(ShapeKind::kList, region);
  static const MemberShape smm =
      Object({"allocate_pool", "smi_trigger_register", "smi_data_register"}, {{"smram", &smram}});
  static const MemberShape legacy_bios =
      Object({"present", "ebda_segment", "ebda_kib", "base_memory_kib"});
  static const MemberShape entry_segments = Object({"gdt", "cs", "ss", "ds", "es", "fs", "gs"});
  static const MemberShape firmware =
      Object({"absent_protocols", "fail_allocation", "smm_base", "memory_test", "in_smm",
              "metronome_tick_100ns", "hob_list", "dxe_services", "fail_set_variable", "fail_hii"},
             {{"smm", &smm}, {"legacy_bios", &legacy_bios}, {"entry_segments", &entry_segments}});
  return firmware;
}

const MemberShape& ActionsShape() {
  static const MemberShape none = Object({});
  static const MemberShape sticks = Object({"sticks"});
  static const MemberShape advance = Object({"us"});
  static const MemberShape attributes = Object({"base", "length", "attributes"});
  static const MemberShape interrupt = Object({"cpu", "vector", "kind", "error_code", "rip"});
  static const MemberShape all_aps =
      Object({"procedure", "duration_us", "single_thread", "timeout_us", "wait_event"});
  static const MemberShape this_ap =
      Object({"cpu", "procedure", "duration_us", "timeout_us", "wait_event"});
  static const MemberShape switch_bsp = Object({"cpu", "enable_old_bsp"});
  static const MemberShape health = Object({"flags", "test_status"});
  static const MemberShape enable_disable = Object({"cpu", "enable"}, {{"health", &health}});
  static const MemberShape send_ipi = Object({"cpu", "vector", "delivery_mode"});
  static const MemberShape raise_smi = Object({"data", "command"});
  static const MemberShape write_variable = Object({"name", "guid", "attributes", "data"});
  static const MemberShape actions{ShapeKind::kActions,
                                   {{"install_smm_base", &none},
                                    {"install_handoff_trigger", &none},
                                    {"install_memory_test", &none},
                                    {"stick_ipi_delivery", &sticks},
                                    {"advance_clock", &advance},
                                    {"signal_legacy_boot", &none},
                                    {"set_memory_attributes", &attributes},
                                    {"interrupt", &interrupt},
                                    {"startup_all_aps", &all_aps},
                                    {"startup_this_ap", &this_ap},
                                    {"switch_bsp", &switch_bsp},
                                    {"enable_disable_ap", &enable_disable},
                                    {"send_ipi", &send_ipi},
                                    {"raise_smi", &raise_smi},
                                    {"write_variable", &write_variable}}};
  return actions;
}

// The edit distance of two names, a swap of two neighbours counting as one edit.
size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) {
    d[i][0] = i;
  }
  for (size_t j = 0; j <= b.size(); j++) {
    d[0][j] = j;
  }
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// "did you mean X?" for the closest known name (one edit in three, or one name beginning the
// other), else the known names.
std::string Suggestion(const std::string& given, const std::vector<ShapeMember>& known) {
  const ShapeMember* closest = nullptr;
  size_t best = SIZE_MAX;
  for (const ShapeMember& member : known) {
    const size_t distance = Distance(given, member.name);
    const std::string& shorter = given.size() < member.name.size() ? given : member.name;
    const std::string& longer = given.size() < member.name.size() ? member.name : given;
    const bool close = distance * 3 <= std::max<size_t>(longer.size(), 3) ||
                       (shorter.size() >= 2 && longer.rfind(shorter, 0) == 0);
    if (close && distance < best) {
      best = distance;
      closest = &member;
    }
  }
  if (closest != nullptr) {
    return "did you mean " + closest->name + "?";
  }
  if (known.empty()) {
    return "it has none";
  }
  std::string names;
  for (size_t i = 0; i < known.size(); i++) {
    names += (i == 0 ? "" : i + 1 == known.size() ? " or " : ", ") + known[i].name;
  }
  return "expected " + names;
}

const ShapeMember* Find(const std::vector<ShapeMember>& members, const std::string& name) {
  for (const ShapeMember& member : members) {
    if (member.name == name) {
      return &member;
    }
  }
  return nullptr;
}

std::string Inside(const std::string& where, const std::string& name) {
  return where.empty() ? name : where + "." + name;
}

void Check(const json& value, const MemberShape& shape, const std::string& where);

void CheckMembers(const json& object, const std::vector<ShapeMember>& members,
                  const std::string& where, const std::string& of, const char* skip) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (skip != nullptr && it.key() == skip) {
      continue;
    }
    const ShapeMember* member = Find(members, it.key());
    if (member == nullptr) {
      throw ScenarioError(Inside(where, it.key()),
                          "no such member" + of + "; " + Suggestion(it.key(), members));
    }
    Check(it.value(), *member->shape, Inside(where, it.key()));
  }
}

void CheckAction(const json& action, const std::vector<ShapeMember>& actions,
                 const std::string& where) {
  if (!action.is_object() || !action.contains("do") || !action["do"].is_string()) {
    return; // the reader says what an action is
  }
  const std::string name = action["do"].get<std::string>();
  const ShapeMember* known = Find(actions, name);
  if (known == nullptr) {
    throw ScenarioError(where + ".do",
                        "no such action " + json(name).dump() + "; " + Suggestion(name, actions));
  }
  CheckMembers(action, known->shape->members, where, " of " + name, "do");
}

void Check(const json& value, const MemberShape& shape, const std::string& where) {
  switch (shape.kind) {
  case ShapeKind::kValue:
    return;
  case ShapeKind::kObject:
    if (value.is_object()) {
      CheckMembers(value, shape.members, where, "", nullptr);
    }
    return;
  case ShapeKind::kMap:
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        Check(it.value(), *shape.element, Inside(where, it.key()));
      }
    }
    return;
  case ShapeKind::kList:
  case ShapeKind::kActions:
    if (value.is_array()) {
      for (size_t i = 0; i < value.size(); i++) {
        const std::string entry = where + "[" + std::to_string(i) + "]";
        if (shape.kind == ShapeKind::kActions) {
          CheckAction(value[i], shape.members, entry);
        } else {
          Check(value[i], *shape.element, entry);
        }
      }
    }
    return;
  }
}

} // namespace

const MemberShape& ScenarioShape() {
  // "$schema" names the format's schema for an editor; the reader checks only that it is a string.
  static const MemberShape document = Object({"$schema"}, {{"machine", &MachineShape()},
                                                           {"platform", &PlatformShape()},
                                                           {"firmware", &FirmwareShape()},
                                                           {"actions", &ActionsShape()}});
  return document;
}

void RefuseUnknownMembers(const json& document) {
  Check(document, ScenarioShape(), "");
}

} // namespace sim
