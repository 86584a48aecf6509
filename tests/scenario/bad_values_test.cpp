// Bad values anywhere in a scenario: each one, whether found while reading the document, while
// powering the machine on or while running an action, is a ScenarioError naming the member.
#include <gtest/gtest.h>

#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"

namespace {

using nlohmann::json;

// One case of the tables below. Both pointers refer to string literals, which live as long as the
// program, so cases can be copied freely into the test parameters.
struct BadValue {
  // A whole scenario as JSON text. It has to be well-formed, since the tables are about bad values
  // and not about bad syntax.
  const char* text;
  // The path joins member names with dots and puts list indexes, counted from 0, in brackets. A
  // missing member is reported at the object that lacks it. Where two values clash, one of them is
  // named: memory from 0x100000 with length 0x200000 ends at 0x300000, so a second range at
  // 0x200000 is refused as machine.memory[1].
  const char* member;
};

// The member the error names for this scenario, or "accepted".
std::string RefusedMember(const char* text) {
  // One try block covers reading, power-on and actions, so a case need not say at which stage its
  // value is refused. The first ScenarioError ends the run, and later stages are not reached. Any
  // other exception type passes through and fails the test.
  try {
    // Parsing happens before LoadScenario is entered, so a syntax error in a case throws the JSON
    // library's exception and not a ScenarioError.
    sim::Scenario scenario = sim::LoadScenario(json::parse(text));
    sim::Session session(scenario);
    // The status Boot returns is not looked at, because only a ScenarioError counts as a refusal
    // here. A case marked "accepted" therefore says nothing about whether the start-up succeeded.
    session.Boot();
    // Values inside actions are checked as each action runs, so without this call a negative "us"
    // would come back as "accepted".
    session.RunActions();
  } catch (const sim::ScenarioError& error) {
    // The return type is a std::string of its own, so the name stays valid after the exception
    // object is gone.
    return error.member();
  }
  // Reached only when all stages ran through. No member path looks like this word, so one string
  // comparison serves both for refused cases and for the few that must pass.
  return "accepted";
}

// Each table below instantiates this suite under its own prefix. No name generator is given, so
// cases are numbered by position, and inserting one in the middle renumbers those after it.
class ScenarioBadValue : public testing::TestWithParam<BadValue> {};

// A range case shows why the whole value has to be checked before it is narrowed. The
// physical_address_bits value 296 is 0x128, whose low byte is 40, a believable width that no later
// check would question. A selector case depends on the rest of its scenario: 0x38 means descriptor
// 7, which a GDT of three entries does not have.
TEST_P(ScenarioBadValue, IsRefusedNamingItsMember) {
  // The left side is a std::string, so the texts are compared and not the pointers. The scenario
  // is printed on failure because the test's name holds only a number.
  EXPECT_EQ(RefusedMember(GetParam().text), GetParam().member) << GetParam().text;
}

// Wrong types, where the JSON library's own exception used to escape without a member.
INSTANTIATE_TEST_SUITE_P(
    Types, ScenarioBadValue,
    testing::Values(
        BadValue{R"({"machine": 5})", "machine"},
        BadValue{R"({"machine": {"memory": 5}})", "machine.memory"},
        BadValue{R"({"machine": {"memory": [7]}})", "machine.memory[0]"},
        BadValue{R"({"machine": {"topology": []}})", "machine.topology"},
        BadValue{R"({"machine": {"profile": {"vendor": 12}}})", "machine.profile.vendor"},
        BadValue{R"({"machine": {"profile": {"x2apic_capable": "yes"}}})",
                 "machine.profile.x2apic_capable"},
        BadValue{R"({"machine": {"profile": {"msrs": [1]}}})", "machine.profile.msrs"},
        BadValue{R"({"machine": {"profile": {"cpuid": {"0x4": [1, 2, 3, "x"]}}}})",
                 "machine.profile.cpuid.0x4[3]"},
        BadValue{R"({"machine": {"profile": {"mtrrs": {"enabled": 1}}}})",
                 "machine.profile.mtrrs.enabled"},
        BadValue{R"({"machine": {"profile": {"mtrrs": {"variable": [3]}}}})",
                 "machine.profile.mtrrs.variable[0]"},
        BadValue{R"({"machine": {"processor_overrides": [{"processor": 2, "profile": []}]}})",
                 "machine.processor_overrides[0].profile"},
        BadValue{R"({"machine": {"processor_overrides": [{"processor": 2,
                     "profile": {"name": 7}}]}})",
                 "machine.processor_overrides[0].profile.name"},
        BadValue{R"({"platform": {"platform_cpu_info": {"source": 1}}})",
                 "platform.platform_cpu_info.source"},
        BadValue{R"({"machine": {"startup_check": "yes"}})", "machine.startup_check"},
        BadValue{R"({"machine": {"startup_check": {"enabled": 2}}})",
                 "machine.startup_check.enabled"},
        BadValue{R"({"machine": {"startup_check": {"emulated_buffer_patches": [
                     {"offset": 4096, "value": 1}]}}})",
                 "machine.startup_check.emulated_buffer_patches[0].offset"},
        BadValue{R"({"machine": {"startup_check": {"emulated_buffer_patches": [
                     {"offset": 16, "value": 256}]}}})",
                 "machine.startup_check.emulated_buffer_patches[0].value"},
        BadValue{R"({"machine": {"startup_check": {"emulated_buffer_patches": [
                     {"value": 1}]}}})",
                 "machine.startup_check.emulated_buffer_patches[0]"},
        BadValue{R"({"platform": {"platform_cpu_info": {"bytes": "0g"}}})",
                 "platform.platform_cpu_info.bytes"},
        BadValue{R"({"platform": {"protocol": {"processor_counts_status": false}}})",
                 "platform.protocol.processor_counts_status"},
        BadValue{R"({"platform": {"microcode": "file.bin"}})", "platform.microcode"},
        BadValue{R"({"platform": {"microcode": [3]}})", "platform.microcode[0]"},
        BadValue{R"({"firmware": {"absent_protocols": [1]}})", "firmware.absent_protocols[0]"},
        BadValue{R"({"firmware": {"absent_protocols": "metronome"}})", "firmware.absent_protocols"},
        BadValue{R"({"firmware": {"hob_list": "no"}})", "firmware.hob_list"},
        BadValue{R"({"firmware": {"entry_segments": []}})", "firmware.entry_segments"},
        BadValue{R"({"firmware": {"entry_segments": {"gdt": "0x0"}}})",
                 "firmware.entry_segments.gdt"},
        BadValue{R"({"firmware": {"entry_segments": {"gdt": ["0x0", "x"]}}})",
                 "firmware.entry_segments.gdt[1]"},
        BadValue{R"({"actions": {"do": "install_smm_base"}})", "actions"}));

// Numbers that do not fit where they go, which used to be cut to the low bits without a word.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ScenarioBadValue,
    testing::Values(
        BadValue{R"({"machine": {"profile": {"msrs": {"0x100000000": 1}}}})",
                 "machine.profile.msrs.0x100000000"},
        BadValue{R"({"machine": {"profile": {"max_standard_leaf": "0x100000000"}}})",
                 "machine.profile.max_standard_leaf"},
        BadValue{R"({"machine": {"profile": {"variable_mtrr_count": 256}}})",
                 "machine.profile.variable_mtrr_count"},
        BadValue{R"({"machine": {"profile": {"physical_address_bits": 296}}})",
                 "machine.profile.physical_address_bits"},
        BadValue{R"({"platform": {"platform_cpu_info": {"fields": {"CoreCount": 256}}}})",
                 "platform.platform_cpu_info.fields.CoreCount"},
        BadValue{R"({"platform": {"platform_cpu_info": {"fields": {"VariantCode":
                     "0x100000000"}}}})",
                 "platform.platform_cpu_info.fields.VariantCode"},
        BadValue{R"({"platform": {"protocol": {"bytes": {"0x20": 256}}}})",
                 "platform.protocol.bytes.0x20"},
        BadValue{R"({"platform": {"protocol": {"processor_counts": [1, 1, 1, "0x100000000"]}}})",
                 "platform.protocol.processor_counts[3]"},
        BadValue{R"({"firmware": {"metronome_tick_100ns": "0x100000000"}})",
                 "firmware.metronome_tick_100ns"},
        BadValue{R"({"firmware": {"entry_segments": {"gdt": []}}})", "firmware.entry_segments.gdt"},
        BadValue{R"({"firmware": {"entry_segments": {"cs": "0x10000"}}})",
                 "firmware.entry_segments.cs"}));

// Selectors the BSP could not be running on with the GDT the scenario gives: the processor's own
// load rules refuse them.
INSTANTIATE_TEST_SUITE_P(
    EntrySegments, ScenarioBadValue,
    testing::Values(
        BadValue{R"({"firmware": {"entry_segments": {"gdt": ["0x0", "0x00AF9A000000FFFF",
                     "0x00CF92000000FFFF"], "cs": "0x08", "ss": "0x10"}}})",
                 "accepted"},
        BadValue{R"({"firmware": {"entry_segments": {"gdt": ["0x0", "0x00AF9A000000FFFF",
                     "0x00CF92000000FFFF"], "ss": "0x10"}}})",
                 "firmware.entry_segments.cs"}, // 0x38 lies past this GDT
        BadValue{R"({"firmware": {"entry_segments": {"cs": "0x30"}}})",
                 "firmware.entry_segments.cs"}, // data
        BadValue{R"({"firmware": {"entry_segments": {"cs": "0x20"}}})",
                 "firmware.entry_segments.cs"}, // 32-bit code
        BadValue{R"({"firmware": {"entry_segments": {"ss": "0x38"}}})",
                 "firmware.entry_segments.ss"}, // code
        BadValue{R"({"firmware": {"entry_segments": {"ds": "0x28"}}})",
                 "firmware.entry_segments.ds"}, // the null descriptor at 0x28 is no segment
        BadValue{R"({"firmware": {"entry_segments": {"gs": "0x4C"}}})",
                 "firmware.entry_segments.gs"}, // the LDT
        BadValue{R"({"firmware": {"entry_segments": {"fs": "0x0", "ds": "0x10"}}})",
                 "accepted"})); // a null FS, and DS on readable code

// Values the reader let through and the machine or firmware then failed on at power-on.
INSTANTIATE_TEST_SUITE_P(
    PowerOn, ScenarioBadValue,
    testing::Values(BadValue{R"({"platform": {"protocol": {"bytes": {"0xA8": 1}}}})",
                             "platform.protocol.bytes.0xA8"},
                    BadValue{R"({"platform": {"protocol": {"dwords": {"0xA6": 1}}}})",
                             "platform.protocol.dwords.0xA6"},
                    BadValue{R"({"platform": {"protocol": {"dwords": {"0x2C": 1}}}})",
                             "platform.protocol.dwords.0x2C"},
                    BadValue{
                        R"({"platform": {"platform_cpu_info": {"source": "hob", "size": 65449}}})",
                        "platform.platform_cpu_info.size"},
                    BadValue{R"({"machine": {"profile": {"physical_address_bits": 31}}})",
                             "machine.profile.physical_address_bits"},
                    BadValue{R"({"machine": {"profile": {"physical_address_bits": 53}}})",
                             "machine.profile.physical_address_bits"},
                    BadValue{R"({"machine": {"processor_overrides": [{"processor": 5,
                     "profile": {"physical_address_bits": 24}}]}})",
                             "machine.processor_overrides[0].profile.physical_address_bits"},
                    BadValue{R"({"machine": {"memory": [{"base": "0x100000", "length": 0}]}})",
                             "machine.memory[0]"},
                    BadValue{R"({"machine": {"memory": [{"base": "0x100000", "length": "0x200000"},
                                            {"base": "0x200000", "length": "0x1000"}]}})",
                             "machine.memory[1]"},
                    BadValue{R"({"firmware": {"absent_protocols": ["metronom"]}})",
                             "firmware.absent_protocols[0]"},
                    BadValue{R"({"machine": {"processor_overrides": [{"processor": 8,
                                 "profile": {}}]}})",
                             "machine.processor_overrides[0].processor"}));

// The SMM side and legacy BIOS support: an SMRAM map the firmware could not keep, and values that
// do not fit their member.
INSTANTIATE_TEST_SUITE_P(
    HandOff, ScenarioBadValue,
    testing::Values(
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0x100800", "size": "0x1000"}]}}})",
                 "firmware.smm.smram[0]"},
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0x100000", "size": "0x1800"}]}}})",
                 "firmware.smm.smram[0]"},
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0x100000", "size": 0}]}}})",
                 "firmware.smm.smram[0]"},
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0xA0000", "size": "0x20000"}]}}})",
                 "firmware.smm.smram[0]"},
        BadValue{
            R"({"firmware": {"smm": {"smram": [{"base": "0x7FE00000", "size": "0x200000"}]}}})",
            "firmware.smm.smram[0]"},
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0x200000", "size": "0x4000"},
                                                    {"base": "0x203000", "size": "0x1000"}]}}})",
                 "firmware.smm.smram[1]"},
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0x200000", "size": "0x1000",
                                                     "locked": "yes"}]}}})",
                 "firmware.smm.smram[0].locked"},
        BadValue{R"({"firmware": {"smm": {"allocate_pool": "sometimes"}}})",
                 "firmware.smm.allocate_pool"},
        BadValue{R"({"firmware": {"smm": {"smi_data_register": 256}}})",
                 "firmware.smm.smi_data_register"},
        BadValue{R"({"firmware": {"smm": []}})", "firmware.smm"},
        BadValue{R"({"firmware": {"legacy_bios": {"ebda_segment": "0x10000"}}})",
                 "firmware.legacy_bios.ebda_segment"},
        BadValue{R"({"firmware": {"legacy_bios": {"ebda_kib": 256}}})",
                 "firmware.legacy_bios.ebda_kib"},
        BadValue{R"({"firmware": {"legacy_bios": {"present": 2}}})",
                 "firmware.legacy_bios.present"},
        BadValue{R"({"firmware": {"absent_protocols": ["legacy_bios"]}})",
                 "firmware.absent_protocols[0]"},
        BadValue{R"({"firmware": {"fail_set_variable": [7]}})", "firmware.fail_set_variable[0]"},
        BadValue{R"({"firmware": {"smm": {"smram": [{"base": "0x30000", "size": "0x10000"}]},
                                  "legacy_bios": {"present": true, "ebda_segment": "0x3F00"}}})",
                 "firmware.legacy_bios.ebda_segment"}));

// Bad values in the timeline, which used to escape the session as uncaught exceptions.
INSTANTIATE_TEST_SUITE_P(
    Actions, ScenarioBadValue,
    testing::Values(
        BadValue{R"({"actions": [{"do": "advance_clock", "us": -5}]})", "actions[0].us"},
        BadValue{R"({"actions": [{"do": "install_smm_base"},
                                 {"do": "advance_clock", "us": "soon"}]})",
                 "actions[1].us"},
        BadValue{R"({"actions": [{"do": "advance_clock", "us": "0xFFFFFFFFFFFFFFFF"}]})",
                 "actions[0].us"},
        BadValue{R"({"actions": [{"do": "stick_ipi_delivery", "sticks": "yes"}]})",
                 "actions[0].sticks"},
        BadValue{R"({"actions": [{"do": "interrupt", "cpu": [0], "vector": 3}]})",
                 "actions[0].cpu"},
        BadValue{R"({"actions": [{"do": "interrupt", "vector": 3, "rip": null}]})",
                 "actions[0].rip"},
        BadValue{R"({"actions": [{"do": "set_memory_attributes", "base": "0x1000",
                                  "length": {"pages": 1}}]})",
                 "actions[0].length"}));

// A timeline is not checked as a whole beforehand. Actions take effect one by one, and a bad one
// leaves the effects and results of those before it in place.
TEST(ScenarioBadValueAction, ActionsBeforeTheBadOneHaveRun) {
  // The session is built outside any expectation, so the bad second action must get through
  // LoadScenario and the constructor. A throw at this point would fail the test.
  sim::Session session(sim::LoadScenario(json::parse(
      R"({"actions": [{"do": "advance_clock", "us": 7}, {"do": "advance_clock", "us": -1}]})")));
  session.Boot();
  // Read after Boot, so that time spent in the start-up does not count towards the difference
  // checked at the end.
  uint64_t before = session.machine().clock().now_ns();
  // The expectation swallows the exception, and the session stays usable for the checks that
  // follow.
  EXPECT_THROW(session.RunActions(), sim::ScenarioError);
  // Only the finished action has left a result. The refused one adds none, not even an entry that
  // marks a failure.
  ASSERT_EQ(session.action_results.size(), 1u);
  // The first action's 7 us are 7000 ns. An exact match also shows that the refused -1 did not
  // move the clock in either direction.
  EXPECT_EQ(session.machine().clock().now_ns(), before + 7000);
}

// Unknown members are ignored, however they nest, up to the depth past which the document is
// refused as a whole.
TEST(ScenarioNesting, ValuesMoreThan64LevelsDownAreRefused) {
  // Builds that many arrays inside one another below "note", so 2 gives [[]]. At least one level
  // is needed, because with 0 the member would have no value and the text would not parse.
  auto nested = [](size_t levels) {
    // The two objects around the arrays count as well. With the outermost object at level 0,
    // "firmware" is at level 1 and the innermost of n arrays at level n + 1. So 63 arrays reach
    // level 64, the deepest allowed, and 64 arrays reach level 65.
    return json::parse(R"({"firmware": {"note": )" + std::string(levels, '[') +
                       std::string(levels, ']') + "}}");
  };
  // "note" is no member either; what matters is which of the two refusals comes.
  auto refusal = [&nested](size_t levels) {
    try {
      // Reading alone is enough here, as the depth is judged before a session exists.
      sim::LoadScenario(nested(levels));
    } catch (const sim::ScenarioError& error) {
      // The whole message is returned and not just the member, since the wording is what tells a
      // refusal for depth from another one.
      return std::string(error.what());
    }
    // Gives the no-error case a text too, so that two outcomes can be compared directly whichever
    // way they went.
    return std::string("accepted");
  };
  // Comparing with a single level avoids fixing what the reader says about "note" itself. Whatever
  // that is, 63 levels must not change it.
  EXPECT_EQ(refusal(63), refusal(1));
  // Only part of the message is required, so the text around it may change. An accepted document
  // fails here too, because "accepted" does not contain the phrase.
  EXPECT_NE(refusal(64).find("nests deeper than 64 levels"), std::string::npos) << refusal(64);
}

// The tables above compare member paths only. This test pins the full text a scenario's writer
// gets to see: the path, the value found and the limit it broke.
TEST(ScenarioBadValueMessage, NamesTheMemberAndTheValue) {
  try {
    sim::LoadScenario(json::parse(R"({"machine": {"profile": {"variable_mtrr_count": 300}}})"));
    // Reached only if nothing was thrown. Without it, a reader that took the value would skip the
    // catch block and the test would pass without checking anything.
    FAIL() << "accepted";
  } catch (const sim::ScenarioError& error) {
    // The match is exact, so a change to the wording or to the limit of 40 has to be made here as
    // well. The value appears in decimal, as it was written in the scenario.
    EXPECT_EQ(std::string(error.what()),
              "machine.profile.variable_mtrr_count: 300 is more than the largest value here, 40");
  }
}

} // namespace
