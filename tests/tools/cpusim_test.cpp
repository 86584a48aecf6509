// The cpusim command end to end: its JSON document, its text report and its exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/command_output.h"
#include "tests/support/svg_document.h"

namespace {

using CommandResult = test::CommandOutput;

CommandResult RunCpusim(const std::string& arguments) {
  return test::RunCommandLine(std::string(CPUSIM_PATH) + " " + arguments + " 2>&1");
}

std::string WriteScenario(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << text;
  return path;
}

TEST(Cpusim, DefaultScenarioJsonHasStatusAndProgressCodes) {
  CommandResult run = RunCpusim("--json");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_EQ(report["entry_status"], 0);
  ASSERT_EQ(report["status_codes"].size(), 6u);
  EXPECT_EQ(report["status_codes"][0]["type"], 1);
  EXPECT_EQ(report["status_codes"][0]["value"], 0x00011020);
  EXPECT_EQ(report["status_codes"][5]["value"], 0x0001102F);
  EXPECT_EQ(report["status_codes"][5]["instance"], 0);
  EXPECT_EQ(report["platform_cpu_info"]["source"], "variable");
  EXPECT_EQ(report["platform_cpu_info"]["fields"]["PhysicalAddressBits"], 39);
}

TEST(Cpusim, TextReportNamesTheCodesAndTheSource) {
  std::string path =
      WriteScenario("hob", R"({"platform": {"platform_cpu_info": {"source": "hob"}}})");
  CommandResult run = RunCpusim(path);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Driver entry returned EFI_SUCCESS"), std::string::npos);
  EXPECT_NE(run.output.find("0x11023 metronome located"), std::string::npos);
  EXPECT_NE(run.output.find("PlatformCpuInfo from: hob"), std::string::npos);
}

TEST(Cpusim, FailingEntryExitsNonZeroWithItsStatus) {
  std::string path =
      WriteScenario("no_metronome", R"({"firmware": {"absent_protocols": ["metronome"]}})");
  CommandResult run = RunCpusim(path + " --json");
  EXPECT_EQ(run.exit_code, 1);
  nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_EQ(report["entry_status"].get<uint64_t>(), 0x800000000000000Eull);
  EXPECT_EQ(report["status_codes"].size(), 3u);
}

// The example of a platform on its own minimal GDT (64-bit code at 0x08, data at 0x10) boots,
// takes an interrupt and sets memory attributes without a problem.
TEST(Cpusim, ExampleOfAPlatformOnAMinimalGdtRunsClean) {
  CommandResult run = RunCpusim(std::string(SOURCE_DIR) + "/docs/examples/minimal-gdt.json --json");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
  for (const nlohmann::json& action : report["actions"]) {
    EXPECT_EQ(action["status"], 0) << action.dump();
  }
}

// The hand-off examples park the APs and hand the CPU data to SMRAM, which the report shows
// arriving intact, in JSON and in text; without the trigger the report has no hand-off section.
TEST(Cpusim, HandOffExamplesShowTheSmramViewInJsonAndText) {
  for (const char* example : {"handoff.json", "handoff-legacy.json"}) {
    const std::string path = std::string(SOURCE_DIR) + "/docs/examples/" + example;
    CommandResult json_run = RunCpusim(path + " --json");
    ASSERT_EQ(json_run.exit_code, 0) << example << json_run.output;
    nlohmann::json report = nlohmann::json::parse(json_run.output);
    EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
    EXPECT_EQ(report["handoff"]["hand_off_done"], true) << example;
    EXPECT_EQ(report["handoff"]["smm"]["smram_view"]["matches_s3_area"], true) << example;
    CommandResult text_run = RunCpusim(path);
    ASSERT_EQ(text_run.exit_code, 0) << example;
    EXPECT_NE(text_run.output.find("SMRAM view at 0x7f700000"), std::string::npos) << example;
    EXPECT_NE(text_run.output.find("matches the S3 area"), std::string::npos) << example;
  }
  CommandResult plain = RunCpusim("--json");
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_FALSE(nlohmann::json::parse(plain.output).contains("handoff"));
}

TEST(Cpusim, ActionResultsAndUnknownActions) {
  std::string path = WriteScenario(
      "actions", R"({"actions": [{"do": "install_smm_base"}, {"do": "advance_clock", "us": 5},
                                 {"do": "reboot_the_moon"}]})");
  CommandResult run = RunCpusim(path + " --json");
  EXPECT_EQ(run.exit_code, 1);
  nlohmann::json report = nlohmann::json::parse(run.output);
  ASSERT_EQ(report["actions"].size(), 3u);
  EXPECT_EQ(report["actions"][0]["status"], 0);
  EXPECT_EQ(report["actions"][2]["status"].get<uint64_t>(), 0x8000000000000003ull);
  ASSERT_EQ(report["problems"].size(), 1u);
  EXPECT_NE(report["problems"][0].get<std::string>().find("reboot_the_moon"), std::string::npos);
}

TEST(Cpusim, UnreadableScenariosAreRefusedWithAReason) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;
  } cases[] = {
      {"not_json", "{machine", "parse"},
      {"bad_number", R"({"machine": {"tsc_hz": "fast"}})", "machine.tsc_hz"},
      {"bad_source", R"({"platform": {"platform_cpu_info": {"source": "rom"}}})", "source"},
      {"outside_memory", R"({"machine": {"memory": [{"base": 0, "length": 4096}]}})",
       "machine.memory[0]"},
      {"bad_action", R"({"actions": [{"what": 1}]})", "actions"},
  };
  for (const Case& c : cases) {
    CommandResult run = RunCpusim(WriteScenario(c.name, c.text));
    EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << c.name << ": " << run.output;
  }
  EXPECT_EQ(RunCpusim("/nonexistent/scenario.json").exit_code, 2);
  EXPECT_EQ(RunCpusim("--bogus").exit_code, 2);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The event log in the JSON: every processor powered on at 0, everything in time order, the
// driver's entry and the actions among it.
TEST(Cpusim, JsonHasTheEventLogInTimeOrder) {
  std::string path = WriteScenario("events", R"({"actions": [{"do": "advance_clock", "us": 40}]})");
  CommandResult run = RunCpusim(path + " --json");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  nlohmann::json events = nlohmann::json::parse(run.output)["events"];
  ASSERT_TRUE(events.is_array());
  std::vector<int> powered;
  double last = 0;
  std::vector<std::string> kinds;
  for (const nlohmann::json& event : events) {
    ASSERT_TRUE(event.contains("t_us") && event.contains("cpu") && event.contains("kind"));
    EXPECT_GE(event["t_us"].get<double>(), last);
    last = event["t_us"].get<double>();
    kinds.push_back(event["kind"]);
    if (event["kind"] == "power_on") {
      EXPECT_EQ(event["t_us"], 0.0);
      powered.push_back(event["cpu"]);
    }
  }
  EXPECT_EQ(powered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (const char* kind : {"entry_start", "status_code", "entry_end", "action", "action_end"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  auto begin = std::find_if(events.begin(), events.end(),
                            [](const nlohmann::json& event) { return event["kind"] == "action"; });
  auto end = std::find_if(events.begin(), events.end(), [](const nlohmann::json& event) {
    return event["kind"] == "action_end";
  });
  ASSERT_NE(end, events.end());
  EXPECT_EQ((*end)["t_us"].get<double>() - (*begin)["t_us"].get<double>(), 40.0);
}

// The text report stays as it was unless --events asks for the log; drawing the timeline changes
// nothing in the results.
TEST(Cpusim, EventsInTheTextOnlyWhenAskedAndTheTimelineChangesNoResult) {
  CommandResult plain = RunCpusim("");
  ASSERT_EQ(plain.exit_code, 0) << plain.output;
  EXPECT_EQ(plain.output.find("Events ("), std::string::npos);
  CommandResult listed = RunCpusim("--events");
  EXPECT_NE(listed.output.find("Events ("), std::string::npos);
  EXPECT_NE(listed.output.find("entry_start"), std::string::npos);
  std::string svg = testing::TempDir() + "/default_" + std::to_string(getpid()) + ".svg";
  CommandResult drawn = RunCpusim("--json --timeline " + svg);
  ASSERT_EQ(drawn.exit_code, 0);
  // The order in which APs acting at one instant are logged follows the host's scheduling.
  nlohmann::json with = nlohmann::json::parse(drawn.output);
  nlohmann::json without = nlohmann::json::parse(RunCpusim("--json").output);
  EXPECT_EQ(with["events"].size(), without["events"].size());
  with.erase("events");
  without.erase("events");
  EXPECT_EQ(with, without);
  test::SvgDocument picture(ReadFile(svg));
  ASSERT_TRUE(picture.well_formed());
  EXPECT_EQ(picture.Select("//s:g[@class='lane']").size(), 8u);
  EXPECT_EQ(RunCpusim("--timeline").exit_code, 2) << "the file is missing";
  EXPECT_EQ(RunCpusim("--timeline /nonexistent/dir/t.svg").exit_code, 2);
}

// The JSON library copies and frees documents recursively: a deep one would overflow the stack.
TEST(Cpusim, DeeplyNestedScenarioIsRefusedWithoutOverflowingTheStack) {
  const size_t depth = 200000;
  std::string text = R"({"actions": [{"do": "advance_clock", "note": )" + std::string(depth, '[') +
                     std::string(depth, ']') + "}]}";
  CommandResult run = RunCpusim(WriteScenario("deep", text));
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_NE(run.output.find("nests deeper than"), std::string::npos) << run.output;
}

// Values that only the power-on or an action meets end the same way as those found while reading:
// one line naming the member, exit code 2, and no report.
TEST(Cpusim, BadValuesMetAfterReadingExitWith2NamingTheMember) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"setting_past_record", R"({"platform": {"protocol": {"dwords": {"0xA8": 1}}}})",
       "cpusim: platform.protocol.dwords.0xA8: "},
      {"hob_too_large", R"({"platform": {"platform_cpu_info": {"source": "hob", "size": 65536}}})",
       "cpusim: platform.platform_cpu_info.size: "},
      {"narrow_width", R"({"machine": {"profile": {"physical_address_bits": 24}}})",
       "cpusim: machine.profile.physical_address_bits: "},
      {"negative_us", R"({"actions": [{"do": "advance_clock", "us": -1}]})",
       "cpusim: actions[0].us: "},
      {"flag_as_text", R"({"actions": [{"do": "stick_ipi_delivery", "sticks": "on"}]})",
       "cpusim: actions[0].sticks: "},
  };
  for (const Case& c : cases) {
    CommandResult run = RunCpusim(WriteScenario(c.name, c.text));
    EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.output;
    EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.name << ": " << run.output;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.name;
  }
}

} // namespace
