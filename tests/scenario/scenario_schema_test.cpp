// docs/scenario.schema.json stays true to the reader: the default scenario, every example and every
// fuzzer seed are valid by it, it refuses what the reader refuses by name, and it names exactly the
// members and actions of the reader's one list of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_members.h"
#include "tests/support/json_schema.h"

namespace {

using nlohmann::json;

// Reads the whole file into a string before parsing. A file that cannot be opened leaves the text
// empty, which json::parse refuses by throwing, so a missing file fails the test that asked for it
// instead of counting as an empty document.
json ReadJson(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return json::parse(text.str());
}

// The schema is read and parsed on the first call and kept until the program ends, so the
// references that the checks below take into it stay valid. It is const and shared by the tests:
// code that needs an altered schema must work on a copy.
const json& Schema() {
  static const json schema =
      ReadJson(std::filesystem::path(SOURCE_DIR) / "docs" / "scenario.schema.json");
  return schema;
}

// Each error starts with its own line break, so the result can follow a message directly, and an
// empty list adds nothing to it.
std::string Joined(const std::vector<std::string>& errors) {
  std::string text;
  for (const std::string& error : errors) {
    text += "\n  " + error;
  }
  return text;
}

// Looks only at the folder itself, not at folders inside it, so a nested folder has to be asked
// for by its own call. The order of the files is unspecified, and a folder that does not exist
// throws.
std::vector<std::filesystem::path> JsonFilesIn(const char* folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(SOURCE_DIR) / folder)) {
    if (entry.path().extension() == ".json") {
      files.push_back(entry.path());
    }
  }
  return files;
}

TEST(ScenarioSchema, DefaultExamplesAndFuzzSeedsAreValid) {
  EXPECT_EQ(Schema()["$schema"], "https://json-schema.org/draft/2020-12/schema");
  const json default_scenario = json::parse(sim::DefaultScenarioText());
  EXPECT_EQ(test::SchemaErrors(Schema(), default_scenario), std::vector<std::string>())
      << Joined(test::SchemaErrors(Schema(), default_scenario));
  std::vector<std::filesystem::path> files = JsonFilesIn("docs/examples");
  const std::vector<std::filesystem::path> seeds = JsonFilesIn("tools/fuzz/seeds");
  const std::vector<std::filesystem::path> profiles = JsonFilesIn("docs/examples/profiles");
  // The loop below would pass without checking a thing if the folders were empty, so each must
  // first hold a minimum number of files. The counts are taken before the three lists are merged,
  // so one full folder cannot hide an empty one.
  ASSERT_GE(files.size(), 6u);
  ASSERT_GE(seeds.size(), 4u);
  ASSERT_GE(profiles.size(), 2u);
  files.insert(files.end(), seeds.begin(), seeds.end());
  files.insert(files.end(), profiles.begin(), profiles.end());
  for (const std::filesystem::path& file : files) {
    const std::vector<std::string> errors = test::SchemaErrors(Schema(), ReadJson(file));
    EXPECT_TRUE(errors.empty()) << file << Joined(errors);
  }
}

// What the reader refuses by the member's name or type, the schema refuses too; what it takes,
// the schema takes. `loads`: the reader takes the document when it reads it (a missing or mistyped
// action member is met when the action runs).
TEST(ScenarioSchema, RefusesWhatTheReaderRefuses) {
  struct Case {
    const char* text;
    bool valid;
    bool loads;
  } cases[] = {
      {R"({"machine": {"topology": {"packages": 2, "cores_per_package": "0x4"}}})", true, true},
      {R"({"actions": [{"do": "send_ipi", "cpu": 1, "vector": "0x40", "delivery_mode": 0}]})", true,
       true},
      {R"({"machine": {"profile": {"mtrrs": {"default_type": "WB"}, "msrs": {"0x1B": 0}}}})", true,
       true},
      {R"({"$schema": "../docs/scenario.schema.json", "firmware": {"in_smm": true}})", true, true},
      {R"({"machin": {}})", false, false},
      {R"({"machine": {"topolgy": {"packages": 2}}})", false, false},
      {R"({"firmware": {"fail_alocation": 3}})", false, false},
      {R"({"actions": [{"do": "advance_clock", "usec": 10}]})", false, false},
      {R"({"actions": [{"do": "reboot_the_moon"}]})", false, false},
      {R"({"actions": [{"do": "send_ipi", "cpu": 1}]})", false, true},
      {R"({"actions": [{"do": "startup_all_aps", "single_thread": "yes"}]})", false, true},
      {R"({"actions": [{"do": "enable_disable_ap", "cpu": 1, "health": [1]}]})", false, true},
      {R"({"machine": {"tsc_hz": 1.5}})", false, false},
      {R"({"machine": {"tsc_hz": -1}})", false, false},
      {R"({"machine": {"tsc_hz": "+5"}})", false, false},
      {R"({"machine": {"profile": {"msrs": {"MSR": 1}}}})", false, false},
      {R"({"platform": {"protocol": {"processor_counts": [1, 2]}}})", false, false},
      {R"({"platform": {"platform_cpu_info": {"fields": {"CoreCont": 1}}}})", false, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> errors = test::SchemaErrors(Schema(), json::parse(c.text));
    EXPECT_EQ(errors.empty(), c.valid) << c.text << Joined(errors);
    // Only a ScenarioError counts as a refusal by the reader; an exception of another type leaves
    // the loop and fails the test.
    bool loads = true;
    try {
      sim::LoadScenario(json::parse(c.text));
    } catch (const sim::ScenarioError&) {
      loads = false;
    }
    EXPECT_EQ(loads, c.loads) << c.text;
  }
}

// The members of an object's schema, which must refuse every other.
std::set<std::string> SchemaMembers(const json& schema, const std::string& where) {
  std::set<std::string> names;
  // The defaults make an absent keyword fail the comparison instead of throwing. JSON Schema
  // allows further properties when additionalProperties is absent, hence the default of true on
  // the next line.
  EXPECT_EQ(schema.value("type", ""), "object") << where;
  EXPECT_EQ(schema.value("additionalProperties", json(true)), false) << where;
  for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it) {
    names.insert(it.key());
  }
  return names;
}

std::set<std::string> ShapeMembers(const std::vector<sim::ShapeMember>& members) {
  std::set<std::string> names;
  for (const sim::ShapeMember& member : members) {
    names.insert(member.name);
  }
  return names;
}

// Declared ahead because the two functions call each other: a list of actions leads to
// ExpectSameActions, which comes back here for the members of each action.
void ExpectSameMembers(const json& schema, const sim::MemberShape& shape, const std::string& where);

// Each action's schema is an alternative of the timeline's entries, told apart by its "do".
void ExpectSameActions(const json& items, const sim::MemberShape& shape, const std::string& where) {
  std::set<std::string> names;
  for (const json& alternative : items["oneOf"]) {
    const json& action = test::ResolveSchemaRef(Schema(), alternative);
    const std::string name = action["properties"]["do"]["const"];
    names.insert(name);
    const sim::ShapeMember* known = nullptr;
    for (const sim::ShapeMember& member : shape.members) {
      known = member.name == name ? &member : known;
    }
    // An action that only the schema has offers no shape to compare with, so it is passed over
    // here and reported by the comparison of the two sets after the loop. That comparison also
    // finds an action that only the reader has.
    if (known == nullptr) {
      continue; // the list of names below tells
    }
    // The shape does not list "do" among an action's members, so it is taken out before the sets
    // are compared. This is done on a copy, since the alternative is part of the shared schema.
    json members = action;
    members["properties"].erase("do");
    ExpectSameMembers(members, *known->shape, where + "[" + name + "]");
  }
  EXPECT_EQ(names, ShapeMembers(shape.members)) << where;
}

// Walks the shape and the schema in step, following a reference at each level before looking at
// the keywords. The path grows on the way down, so a failure is reported at a place such as
// "scenario.actions[send_ipi]".
void ExpectSameMembers(const json& given, const sim::MemberShape& shape, const std::string& where) {
  const json& schema = test::ResolveSchemaRef(Schema(), given);
  switch (shape.kind) {
  case sim::ShapeKind::kValue:
    EXPECT_FALSE(schema.contains("properties")) << where << " has members in the schema";
    return;
  case sim::ShapeKind::kObject:
    EXPECT_EQ(SchemaMembers(schema, where), ShapeMembers(shape.members)) << where;
    for (const sim::ShapeMember& member : shape.members) {
      // A member missing from the schema has already been reported by the set comparison, which
      // does not stop the function. Looking it up in a const json without this check would be
      // undefined behaviour.
      if (schema["properties"].contains(member.name)) {
        ExpectSameMembers(schema["properties"][member.name], *member.shape,
                          where + "." + member.name);
      }
    }
    return;
  case sim::ShapeKind::kMap:
    EXPECT_EQ(schema.value("type", ""), "object") << where;
    EXPECT_FALSE(schema.contains("properties")) << where;
    // The assertion guards the lookup below. When it fails it returns from this call only, so the
    // caller goes on with the neighbouring members.
    ASSERT_TRUE(schema.contains("propertyNames") && schema["additionalProperties"].is_object())
        << where << ": the names are checked and each value has a schema";
    ExpectSameMembers(schema["additionalProperties"], *shape.element, where + ".*");
    return;
  case sim::ShapeKind::kList:
    EXPECT_EQ(schema.value("type", ""), "array") << where;
    ASSERT_TRUE(schema.contains("items")) << where;
    ExpectSameMembers(schema["items"], *shape.element, where + "[]");
    return;
  case sim::ShapeKind::kActions:
    EXPECT_EQ(schema.value("type", ""), "array") << where;
    ASSERT_TRUE(schema.contains("items") && schema["items"].contains("oneOf")) << where;
    ExpectSameActions(schema["items"], shape, where);
    return;
  }
}

TEST(ScenarioSchema, NamesExactlyTheMembersTheReaderAccepts) {
  ExpectSameMembers(Schema(), sim::ScenarioShape(), "scenario");
}

// The validator itself: a keyword it does not check is an error of the schema, not a pass.
TEST(ScenarioSchema, ValidatorRefusesKeywordsItDoesNotCheck) {
  const json schema = json::parse(R"({"type": "object", "dependentRequired": {"a": ["b"]}})");
  EXPECT_EQ(test::SchemaErrors(schema, json::parse(R"({"a": 1})")).size(), 1u);
  const json numbers = json::parse(R"({"type": "array", "items": {"type": "integer",
                                       "minimum": 0, "maximum": 9}, "maxItems": 2})");
  // Both bounds are inclusive, 9.0 counts as an integer, and two items just fit maxItems.
  EXPECT_TRUE(test::SchemaErrors(numbers, json::parse("[0, 9.0]")).empty());
  // Four errors: -1 is below the minimum, 10 is above the maximum, 1.5 is not an integer, and
  // three items exceed maxItems of 2. The validator must therefore go on after its first error.
  EXPECT_EQ(test::SchemaErrors(numbers, json::parse("[-1, 10, 1.5]")).size(), 4u);
}

} // namespace
