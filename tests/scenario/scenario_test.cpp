// Scenario documents: merging onto the default, the machine they describe, and their errors.
#include <gtest/gtest.h>

#include "sim/scenario/scenario.h"
#include "sim/scenario/scenario_text.h"

namespace {

using nlohmann::json;

TEST(ScenarioMerge, ObjectsMergeMemberByMemberOtherValuesReplace) {
  json base = json::parse(R"({"a": {"b": 1, "c": [1, 2]}, "d": 4})");
  // "a" is an object on both sides, so its "b" survives and "e" is added. The array "c" is
  // replaced whole, giving [9] and not [9, 2], and the number "d" gives way to an object.
  sim::MergeScenario(base, json::parse(R"({"a": {"c": [9], "e": 5}, "d": {"x": 1}})"));
  EXPECT_EQ(base, json::parse(R"({"a": {"b": 1, "c": [9], "e": 5}, "d": {"x": 1}})"));
}

TEST(ScenarioNumbers, NumbersAndStrings) {
  // The second argument is the member's name for error messages. Text with the prefix 0x is read
  // as hexadecimal and other text as decimal, so "0x1B" and "27" are the same number.
  EXPECT_EQ(sim::ScenarioNumber(json(27), "x"), 27u);
  EXPECT_EQ(sim::ScenarioNumber(json("0x1B"), "x"), 27u);
  EXPECT_EQ(sim::ScenarioNumber(json("27"), "x"), 27u);
  EXPECT_EQ(sim::ScenarioNumber(json("0xFFFFFFFFFFFFFFFF"), "x"), ~0ull);
  EXPECT_THROW(sim::ScenarioNumber(json(-1), "x"), std::runtime_error);
  EXPECT_THROW(sim::ScenarioNumber(json("12abc"), "x"), std::runtime_error);
  EXPECT_THROW(sim::ScenarioNumber(json(""), "x"), std::runtime_error);
  EXPECT_THROW(sim::ScenarioNumber(json::array(), "x"), std::runtime_error);
}

// The scenario's text: the same document as any JSON parser reads, except that a member given
// twice is refused where it lies, and an error is placed by file, line and column.
TEST(ScenarioText, DuplicatesAndErrorsAreNamedWhereTheyLie) {
  const std::string good = R"({"machine": {"memory": [{"base": 1, "length": 2}]}, "actions": []})";
  EXPECT_EQ(sim::ParseScenarioText(good, "s.json"), json::parse(good));
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"machine": {"memory": [{"base": 1}, {"base": 1, "base": 2}]}})",
       "machine.memory[1].base: the member is given twice; give it once"},
      {R"({"a": 1, "a": 1})", "a: the member is given twice; give it once"},
      {"{\n\n  [", "s.json:3:3: syntax error while parsing object key - unexpected '['; expected "
                   "string literal"},
      {"", "s.json:1:1: syntax error while parsing value - unexpected end of input; expected '[', "
           "'{', or a literal"},
      {"[1,\n -12e999]", "s.json:2:2: the number -12e999 is too large for any value"},
  };
  for (const Case& c : cases) {
    try {
      sim::ParseScenarioText(c.text, "s.json");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const sim::ScenarioError& error) {
      EXPECT_EQ(error.message(), c.message) << c.text;
    }
  }
}

// std::stoull reads "-1" as the largest number and skips leading blanks: a scenario's number
// text is digits only.
TEST(ScenarioNumbers, TextWithASignOrBlanksIsRefused) {
  // "0x" is refused as well: a prefix with no digits after it is no number.
  for (const char* text : {"-1", "-0x10", "+5", " 5", "5 ", "0x"}) {
    EXPECT_THROW(sim::ScenarioNumber(json(text), "x"), sim::ScenarioError) << text;
  }
  // This is 2^64, one more than the largest value that fits, and must be an error instead of
  // wrapping to 0.
  EXPECT_THROW(sim::ScenarioNumber(json("0x10000000000000000"), "x"), sim::ScenarioError);
}

TEST(ScenarioNumbers, ALimitRefusesOnlyWhatLiesAboveIt) {
  // The limit itself is allowed: 0xFF equals 255 and passes, while 256 does not.
  EXPECT_EQ(sim::ScenarioNumber(json("0xFF"), "x", 255), 255u);
  EXPECT_THROW(sim::ScenarioNumber(json(256), "x", 255), sim::ScenarioError);
}

// A variable written with no data is deleted, so a record of 0 bytes gives no variable: the driver
// finds none and falls back to the HOB.
TEST(PlatformCpuInfoSource, ARecordOfNoBytesIsNoVariable) {
  sim::Scenario scenario =
      sim::LoadScenario(json::parse(R"({"platform": {"platform_cpu_info": {"size": 0}}})"));
  EXPECT_TRUE(scenario.firmware.variables.empty());
}

TEST(DefaultScenario, TwoPackagesOfTwoCoresWithTwoThreads) {
  sim::Scenario scenario = sim::LoadScenario(json::object());
  ASSERT_EQ(scenario.machine.processors.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    const sim::ProcessorConfig& p = scenario.machine.processors[i];
    EXPECT_EQ(p.apic_id, i);
    // Two cores of two threads make four processors per package, so 0 to 3 are in package 0 and 4
    // to 7 in package 1.
    EXPECT_EQ(p.package, i / 4);
    uint64_t apic_base = p.profile.msrs.at(0x1B);
    // Bit 8 of the APIC base register marks the bootstrap processor, so exactly one processor, the
    // first, may have it set.
    EXPECT_EQ((apic_base >> 8) & 1, i == 0 ? 1u : 0u) << i;
  }
  EXPECT_GE(scenario.document["platform"]["platform_cpu_info"]["fields"]["PhysicalAddressBits"]
                .get<int>(),
            36);
  EXPECT_EQ(scenario.platform_cpu_info_source, "variable");
  // With "variable" as the source, the record is stored as the one firmware variable and the HOB
  // copy stays empty.
  EXPECT_EQ(scenario.firmware.variables.size(), 1u);
  EXPECT_TRUE(scenario.firmware.hob_platform_cpu_info.empty());
}

TEST(Topology, ApicIdsLeaveRoomForThePowerOfTwoAboveEachCount) {
  sim::Scenario scenario = sim::LoadScenario(json::parse(
      R"({"machine": {"topology": {"packages": 2, "cores_per_package": 3, "threads_per_core": 1}}})"));
  std::vector<uint32_t> ids;
  for (const auto& p : scenario.machine.processors) {
    ids.push_back(p.apic_id);
  }
  // Three cores need two bits of the ID, so a package spans four IDs. Package 0 gets 0 to 2, ID 3
  // is left out, and package 1 starts at 4. A single thread needs no bit.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 4, 5, 6}));
}

TEST(ProcessorOverrides, ApplyToTheNamedProcessorOnly) {
  sim::Scenario scenario = sim::LoadScenario(json::parse(R"({"machine": {
      "processor_overrides": [{"processor": 3, "profile": {"vendor": "MadeUpVendor",
                                                           "msrs": {"0x8B": "0x500000000"}}}]}})"));
  const auto& cpuid3 = scenario.machine.processors[3].profile.cpuid;
  const auto& cpuid2 = scenario.machine.processors[2].profile.cpuid;
  // Leaf 0 returns the vendor's first four characters in EBX with the first one in the low byte:
  // 0x4D is "M", 0x61 is "a".
  EXPECT_EQ(cpuid3.at(0).Ebx, 0x6564614Du); // "Made"
  EXPECT_EQ(cpuid2.at(0).Ebx, 0x756E6547u); // "Genu"
  EXPECT_EQ(scenario.machine.processors[3].profile.msrs.at(0x8B), 0x500000000ull);
  // A neighbour is checked too, since a profile shared between processors would carry the override
  // over to it.
  EXPECT_EQ(scenario.machine.processors[2].profile.msrs.at(0x8B), 0u);
  // The rest of the profile is kept.
  EXPECT_EQ(scenario.machine.processors[3].profile.msrs.at(0x2FF), 0xC00u);
}

TEST(ScenarioErrors, NameTheOffendingMember) {
  // The message has to contain where. Among the rows, "Short" has five characters where a CPUID
  // vendor string has twelve, and the leaf 0x4 lists two registers instead of four.
  struct Case {
    const char* text;
    const char* where;
  } cases[] = {
      {R"({"machine": {"topology": {"packages": 0}}})", "machine.topology"},
      {R"({"machine": {"profile": {"vendor": "Short"}}})", "profile.vendor"},
      {R"({"machine": {"profile": {"cpuid": {"0x4": [1, 2]}}}})", "profile.cpuid.0x4"},
      {R"({"platform": {"platform_cpu_info": {"fields": {"NoSuchField": 1}}}})", "NoSuchField"},
      {R"({"platform": {"platform_cpu_info": {"size": 100000}}})", "platform_cpu_info.size"},
      {R"({"platform": {"protocol": {"processor_counts": [1, 2]}}})", "processor_counts"},
      {R"({"firmware": {"smm_base": "later"}})", "firmware.smm_base"},
      {R"({"machine": {"tsc_hz": 0}})", "machine.tsc_hz"},
  };
  for (const Case& c : cases) {
    try {
      sim::LoadScenario(json::parse(c.text));
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.where), std::string::npos)
          << c.text << " -> " << error.what();
    }
  }
}

} // namespace
