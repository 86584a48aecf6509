// The reader's list of members holds only members it reads: each one, given a value of a type it
// can never have, is refused naming it. A member listed but never read would be taken and ignored
// without a word, the very fault that refusing unknown members ends.
#include <gtest/gtest.h>

#include <functional>

#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_members.h"
#include "sim/scenario/session.h"

namespace {

using nlohmann::json;
using sim::MemberShape;
using sim::ShapeKind;

struct Probe {
  json document;
  std::string member; // the path the refusal must name
};

// Builds the whole document around the value of one object.
using Wrap = std::function<json(const json&)>;

// A value the member can never have: an object where a plain value goes, a number elsewhere.
json WrongType(const MemberShape& shape) {
  return shape.kind == ShapeKind::kValue ? json::object({{"wrong", 1}}) : json(5);
}

// The entry a probed list starts from: one the reader takes up to the probed member.
json FirstEntry(const std::string& list, const json& default_entry) {
  if (list == "processor_overrides" || list == "ap_faults") {
    return {{"processor", 1}};
  }
  if (list == "variable") {
    return {{"base", 0}, {"length", "0x1000"}};
  }
  if (list == "emulated_buffer_patches") {
    return {{"offset", 0}, {"value", 0}};
  }
  if (list == "bist_hob") {
    return {{"apic_id", 1}};
  }
  return default_entry.is_object() ? default_entry : json::object();
}

void Collect(const MemberShape& shape, const std::string& where, const json& defaults,
             const Wrap& wrap, std::vector<Probe>& probes) {
  for (const sim::ShapeMember& member : shape.members) {
    const std::string path = where.empty() ? member.name : where + "." + member.name;
    const std::string& name = member.name;
    probes.push_back({wrap({{name, WrongType(*member.shape)}}), path});
    const json inner = defaults.is_object() ? defaults.value(name, json()) : json();
    if (member.shape->kind == ShapeKind::kObject) {
      Collect(
          *member.shape, path, inner,
          [wrap, name](const json& v) {
            return wrap({{name, v}});
          },
          probes);
    } else if (member.shape->kind == ShapeKind::kList &&
               member.shape->element->kind == ShapeKind::kObject) {
      const json first = FirstEntry(name, inner.is_array() && !inner.empty() ? inner[0] : json());
      Collect(
          *member.shape->element, path + "[0]", first,
          [wrap, name, first](const json& v) {
            json entry = first;
            entry.update(v);
            return wrap({{name, json::array({entry})}});
          },
          probes);
    }
  }
}

// Each action's members, on an action that has the members it needs.
std::vector<Probe> ActionProbes(const MemberShape& actions) {
  const json needs = json::parse(R"({"startup_this_ap": {"cpu": 1}, "switch_bsp": {"cpu": 1},
      "enable_disable_ap": {"cpu": 1}, "send_ipi": {"cpu": 1, "vector": 64},
      "write_variable": {"name": "Forged", "guid": "429501D9-E447-40F4-867B-75C93A1DB54E"}})");
  std::vector<Probe> probes;
  for (const sim::ShapeMember& action : actions.members) {
    json base = needs.value(action.name, json::object());
    base["do"] = action.name;
    Collect(
        *action.shape, "actions[0]", base,
        [base](const json& v) {
          json entry = base;
          entry.update(v);
          return json{{"actions", json::array({entry})}};
        },
        probes);
  }
  return probes;
}

// The member the reader refuses the document by, read, powered on and run; "" when it takes it.
std::string Refused(const json& document) {
  try {
    sim::Scenario scenario = sim::LoadScenario(document);
    sim::Session session(scenario);
    session.Boot();
    session.RunActions();
  } catch (const sim::ScenarioError& error) {
    return error.member();
  }
  return "";
}

TEST(ScenarioMembers, EveryListedMemberIsReadAndItsTypeChecked) {
  const json defaults = json::parse(sim::DefaultScenarioText());
  std::vector<Probe> probes;
  const MemberShape& document = sim::ScenarioShape();
  for (const sim::ShapeMember& part : document.members) {
    if (part.shape->kind == ShapeKind::kActions) {
      const std::vector<Probe> actions = ActionProbes(*part.shape);
      probes.insert(probes.end(), actions.begin(), actions.end());
      continue;
    }
    probes.push_back({json{{part.name, WrongType(*part.shape)}}, part.name});
    const std::string& name = part.name;
    Collect(
        *part.shape, part.name, defaults.value(part.name, json()),
        [name](const json& v) {
          return json{{name, v}};
        },
        probes);
  }
  ASSERT_GT(probes.size(), 150u);
  for (const Probe& probe : probes) {
    const std::string refused = Refused(probe.document);
    EXPECT_EQ(refused.substr(0, probe.member.size()), probe.member)
        << probe.document.dump() << " was refused by " << (refused.empty() ? "none" : refused);
  }
}

} // namespace
