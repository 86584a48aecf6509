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
#include "tests/support/text_file.h"

namespace {

using CommandResult = test::CommandOutput;

// Runs cpusim and returns its exit code and output together. The 2>&1 puts error messages into the
// same string as the report, which lets tests compare messages and check that nothing else was
// printed. It also means that a --json run must write nothing to stderr, or parsing the output
// throws and the test fails. The arguments go onto the command line as they are, so a caller joins
// options with its own spaces.
CommandResult RunCpusim(const std::string& arguments) {
  return test::RunCommandLine(std::string(CPUSIM_PATH) + " " + arguments + " 2>&1");
}

// Writes a scenario file for RunCpusim and returns its path. The process id keeps test processes
// running at once from overwriting each other's files, while a second call with the same name in
// one process replaces the first file. The temporary stream is closed at the end of its statement,
// so the text is complete on disk before the path is returned.
std::string WriteScenario(const std::string& name, const std::string& text) {
  std::string path = testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".json";
  std::ofstream(path) << text;
  return path;
}

// Boots the default scenario, since no file is named, and checks fixed values in its report.
TEST(Cpusim, DefaultScenarioJsonHasStatusAndProgressCodes) {
  CommandResult run = RunCpusim("--json");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_EQ(report["entry_status"], 0);
  // The count is asserted before the elements are read because indexing a non-const JSON array
  // past its end does not fail: it grows the array with nulls, and the checks below would report
  // misleading values.
  ASSERT_EQ(report["status_codes"].size(), 6u);
  EXPECT_EQ(report["status_codes"][0]["type"], 1);
  EXPECT_EQ(report["status_codes"][0]["value"], 0x00011020);
  EXPECT_EQ(report["status_codes"][5]["value"], 0x0001102F);
  EXPECT_EQ(report["status_codes"][5]["instance"], 0);
  EXPECT_EQ(report["platform_cpu_info"]["source"], "variable");
  EXPECT_EQ(report["platform_cpu_info"]["fields"]["PhysicalAddressBits"], 39);
}

TEST(Cpusim, TextReportNamesTheCodesAndTheSource) {
  // The file names one member and the loader takes the rest from the default scenario, so the run
  // differs from the default in the source of PlatformCpuInfo alone.
  std::string path =
      WriteScenario("hob", R"({"platform": {"platform_cpu_info": {"source": "hob"}}})");
  CommandResult run = RunCpusim(path);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("Driver entry returned EFI_SUCCESS"), std::string::npos);
  EXPECT_NE(run.output.find("0x11023 metronome located"), std::string::npos);
  EXPECT_NE(run.output.find("PlatformCpuInfo from: hob"), std::string::npos);
}

// Without the metronome protocol the driver's entry fails. That is a result of the run and not bad
// input, so cpusim exits with 1 and still prints a report that can be parsed, where a refused
// scenario exits with 2 and prints none.
TEST(Cpusim, FailingEntryExitsNonZeroWithItsStatus) {
  std::string path =
      WriteScenario("no_metronome", R"({"firmware": {"absent_protocols": ["metronome"]}})");
  CommandResult run = RunCpusim(path + " --json");
  EXPECT_EQ(run.exit_code, 1);
  nlohmann::json report = nlohmann::json::parse(run.output);
  // In a 64-bit EFI_STATUS the top bit marks an error and the low part gives its number: here 0xE,
  // which is 14, EFI_NOT_FOUND. The value is read as unsigned because it does not fit a signed
  // 64-bit integer.
  EXPECT_EQ(report["entry_status"].get<uint64_t>(), 0x800000000000000Eull);
  // A complete entry sends six status codes, as the default scenario shows; three mean that the
  // entry gave up partway.
  EXPECT_EQ(report["status_codes"].size(), 3u);
}

// The example of a platform on its own minimal GDT (64-bit code at 0x08, data at 0x10) boots,
// takes an interrupt and sets memory attributes without a problem.
TEST(Cpusim, ExampleOfAPlatformOnAMinimalGdtRunsClean) {
  CommandResult run = RunCpusim(std::string(SOURCE_DIR) + "/docs/examples/minimal-gdt.json --json");
  // The exit code is asserted before parsing so that a refused example shows cpusim's message as
  // the reason for the failure, not a parse exception.
  ASSERT_EQ(run.exit_code, 0) << run.output;
  nlohmann::json report = nlohmann::json::parse(run.output);
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
  for (const nlohmann::json& action : report["actions"]) {
    EXPECT_EQ(action["status"], 0) << action.dump();
  }
}

// The hand-off examples park the APs and hand the CPU data to SMRAM, which the report shows
// arriving intact, in JSON and in text (a replayed and a forged SMI after it are refused); without
// the trigger the report has no hand-off section.
TEST(Cpusim, HandOffExamplesShowTheSmramViewInJsonAndText) {
  // Runs each example twice, once for each form of the report, because the JSON document and the
  // text are checked separately. The examples are read from the source tree, so changing one of
  // those documents can fail this test.
  for (const char* example : {"handoff.json", "handoff-legacy.json", "handoff-replay.json"}) {
    const std::string path = std::string(SOURCE_DIR) + "/docs/examples/" + example;
    CommandResult json_run = RunCpusim(path + " --json");
    ASSERT_EQ(json_run.exit_code, 0) << example << json_run.output;
    nlohmann::json report = nlohmann::json::parse(json_run.output);
    EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
    EXPECT_EQ(report["handoff"]["hand_off_done"], true) << example;
    EXPECT_EQ(report["handoff"]["smm"]["smram_view"]["matches_s3_area"], true) << example;
    const nlohmann::json& smis = report["handoff"]["smm"]["smis"];
    ASSERT_FALSE(smis.empty()) << example;
    // The first SMI has to be the one that copies the data. The loop after it starts at index 1
    // and accepts a verdict that begins with "refused", whatever reason follows; for a run with a
    // single SMI it checks nothing.
    EXPECT_EQ(smis[0]["verdict"], "copied") << example;
    for (size_t later = 1; later < smis.size(); later++) {
      EXPECT_EQ(smis[later]["verdict"].get<std::string>().rfind("refused", 0), 0u) << smis.dump();
    }
    CommandResult text_run = RunCpusim(path);
    ASSERT_EQ(text_run.exit_code, 0) << example;
    // The address is written out here, so the three examples have to keep their SMRAM view at the
    // same place.
    EXPECT_NE(text_run.output.find("SMRAM view at 0x7f700000"), std::string::npos) << example;
    EXPECT_NE(text_run.output.find("matches the S3 area"), std::string::npos) << example;
  }
  CommandResult plain = RunCpusim("--json");
  ASSERT_EQ(plain.exit_code, 0);
  EXPECT_FALSE(nlohmann::json::parse(plain.output).contains("handoff"));
}

TEST(Cpusim, ActionResults) {
  std::string path = WriteScenario(
      "actions", R"({"actions": [{"do": "install_smm_base"}, {"do": "advance_clock", "us": 5}]})");
  CommandResult run = RunCpusim(path + " --json");
  EXPECT_EQ(run.exit_code, 0);
  nlohmann::json report = nlohmann::json::parse(run.output);
  ASSERT_EQ(report["actions"].size(), 2u);
  // Results stand in the order of the scenario's actions: index 0 is install_smm_base and index 1
  // is advance_clock, whose detail repeats the 5 us it was given.
  EXPECT_EQ(report["actions"][0]["status"], 0);
  EXPECT_EQ(report["actions"][1]["detail"], "5 us");
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
}

// The platform's counts follow the topology unless the scenario gives them: a machine of 16
// processors starts all 16, where the default's counts used to start 8 of them without a word.
TEST(Cpusim, PlatformCountsFollowTheTopologyUnlessGiven) {
  // Expected values for one topology. The processor totals cover the whole machine, while logical
  // and cores count within one package: 2 packages of 4 cores with 2 threads give 16 processors, 8
  // logical and 4 cores. In "given" the scenario's own counts win, 1 * 2 * 2 * 2 = 8 processors
  // and a CoreCount of 1, yet LogicalCount is not given and still follows the topology, 4 * 2 = 8.
  struct Case {
    const char* name;
    const char* text;
    int processors, maximum, logical, cores, threads_code;
  } cases[] = {
      {"derived", R"({"machine": {"topology": {"packages": 2, "cores_per_package": 4,
                                               "threads_per_core": 2}}})",
       16, 16, 8, 4, 2},
      {"given", R"({"machine": {"topology": {"packages": 2, "cores_per_package": 4,
                                             "threads_per_core": 2}},
                    "platform": {"protocol": {"processor_counts": [1, 2, 2, 2]},
                                 "platform_cpu_info": {"fields": {"CoreCount": 1}}}})",
       8, 8, 8, 1, 2},
      {"one_thread", R"({"machine": {"topology": {"packages": 1, "cores_per_package": 3,
                                                  "threads_per_core": 1}}})",
       3, 3, 3, 3, 1},
  };
  for (const Case& c : cases) {
    // The case name becomes part of the file name and is printed with each failed check, so it
    // should stay short and unique within the table.
    CommandResult run = RunCpusim(WriteScenario(c.name, c.text) + " --json");
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.output;
    nlohmann::json report = nlohmann::json::parse(run.output);
    EXPECT_EQ(report["mp"]["number_of_cpus"], c.processors) << c.name;
    EXPECT_EQ(report["mp"]["maximum_number_of_cpus"], c.maximum) << c.name;
    const nlohmann::json& fields = report["platform_cpu_info"]["fields"];
    EXPECT_EQ(fields["LogicalCount"], c.logical) << c.name;
    EXPECT_EQ(fields["CoreCount"], c.cores) << c.name;
    EXPECT_EQ(fields["ThreadsPerCoreCode"], c.threads_code) << c.name;
  }
}

// --print-scenario shows what would run: the file merged onto the default with the derived counts
// filled in, booting nothing; printed again, it is the same scenario.
TEST(Cpusim, PrintScenarioShowsTheMergedScenarioWithoutBooting) {
  // threads_per_core is left out on purpose: the printed topology must show 2, taken from the
  // default, next to the two members the file gives. This proves that objects are merged member by
  // member and not replaced whole.
  const std::string path =
      WriteScenario("printed", R"({"machine": {"topology": {"packages": 1, "cores_per_package": 3}},
                    "actions": [{"do": "advance_clock", "us": 7}]})");
  CommandResult run = RunCpusim("--print-scenario " + path);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const nlohmann::json printed = nlohmann::json::parse(run.output);
  EXPECT_EQ(
      printed["machine"]["topology"],
      nlohmann::json::parse(R"({"packages": 1, "cores_per_package": 3, "threads_per_core": 2})"));
  // Derived from the merged topology: 3 cores, 2 threads, 1 package and a last factor of 1, with
  // the product 6. LogicalCount is 6 as well, because there is one package.
  EXPECT_EQ(printed["platform"]["protocol"]["processor_counts"],
            nlohmann::json::parse("[3, 2, 1, 1]"));
  EXPECT_EQ(printed["platform"]["platform_cpu_info"]["fields"]["LogicalCount"], 6);
  EXPECT_EQ(printed["machine"]["profile"]["vendor"], "GenuineQorix");
  EXPECT_EQ(printed["actions"], nlohmann::json::parse(R"([{"do": "advance_clock", "us": 7}])"));
  // A report of a run has entry_status, so its absence shows that the driver's entry was not run.
  EXPECT_FALSE(printed.contains("entry_status"));
  // Feeds the printed text back as a scenario. It must load without complaint, so whatever the
  // printer writes has to be a member the loader accepts, and the counts, now given explicitly,
  // must come out the same as when they were derived.
  CommandResult again = RunCpusim("--print-scenario " + WriteScenario("reprinted", run.output));
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(nlohmann::json::parse(again.output), printed);
  // Without a file the default itself is printed: 2 packages of 2 cores with 2 threads, the eight
  // processors that other tests here count on.
  EXPECT_EQ(
      nlohmann::json::parse(RunCpusim("--print-scenario").output)["machine"]["topology"],
      nlohmann::json::parse(R"({"packages": 2, "cores_per_package": 2, "threads_per_core": 2})"));
  // A misspelt member is refused when printing too, so --print-scenario can serve to check a file
  // without booting it.
  EXPECT_EQ(RunCpusim("--print-scenario " + WriteScenario("typo", R"({"machin": {}})")).exit_code,
            2);
}

TEST(Cpusim, UnreadableScenariosAreRefusedWithAReason) {
  struct Case {
    const char* name;
    const char* text;
    const char* reason;
  } cases[] = {
      {"not_json", "{machine", ".json:1:2: syntax error"},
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
  // Read up to a bound, as an endless device is no scenario.
  CommandResult endless = RunCpusim("/dev/zero");
  EXPECT_EQ(endless.exit_code, 2);
  EXPECT_NE(endless.output.find("/dev/zero: more than 16 MiB"), std::string::npos)
      << endless.output;
  EXPECT_EQ(RunCpusim("--bogus").exit_code, 2);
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
  // Times may repeat, since several processors can act at one instant; the check in the loop is
  // therefore "not earlier" and not "later".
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
  // The default machine has eight processors, and their power_on events must come in the order of
  // their numbers as well as at time 0.
  EXPECT_EQ(powered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  for (const char* kind : {"entry_start", "status_code", "entry_end", "action", "action_end"}) {
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << kind;
  }
  // Finds the first action and the first action_end. They belong together because the scenario has
  // a single action; with more, the pair would still be that of the first one. The 40 us between
  // them is the span the action was told to advance, so the action itself adds no virtual time.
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
  // Empty arguments run the default scenario and print the text report.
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
  // A second run without the timeline gives the report to compare with. Of the events just the
  // number is compared, and they are then erased from both reports: besides their order, they
  // carry host addresses of the driver's functions, which move from run to run. The remaining
  // members must be equal.
  nlohmann::json without = nlohmann::json::parse(RunCpusim("--json").output);
  EXPECT_EQ(with["events"].size(), without["events"].size());
  with.erase("events");
  without.erase("events");
  EXPECT_EQ(with, without);
  test::SvgDocument picture(test::ReadTextFile(svg));
  ASSERT_TRUE(picture.well_formed());
  // One lane is drawn for each of the default's eight processors.
  EXPECT_EQ(picture.Select("//s:g[@class='lane']").size(), 8u);
  EXPECT_EQ(RunCpusim("--timeline").exit_code, 2) << "the file is missing";
  EXPECT_EQ(RunCpusim("--timeline /nonexistent/dir/t.svg").exit_code, 2);
}

// The JSON library copies and frees documents recursively: a deep one would overflow the stack.
TEST(Cpusim, DeeplyNestedScenarioIsRefusedWithoutOverflowingTheStack) {
  // 200000 levels make about 400 KB of brackets, far below the 16 MiB bound on a scenario's size,
  // so it is the nesting check that has to refuse the file. A stack overflow would end cpusim by a
  // signal and not with exit code 2.
  const size_t depth = 200000;
  std::string text = R"({"actions": [{"do": "advance_clock", "note": )" + std::string(depth, '[') +
                     std::string(depth, ']') + "}]}";
  CommandResult run = RunCpusim(WriteScenario("deep", text));
  EXPECT_EQ(run.exit_code, 2) << run.output;
  EXPECT_NE(run.output.find("nests deeper than"), std::string::npos) << run.output;
}

// Bad input, whether found in the text, while reading the document, at power-on or when an action
// meets it, ends the same way: one line naming the member (or the file's line and column), exit
// code 2, and no report.
TEST(Cpusim, BadInputExitsWith2InOneLineNamingTheMember) {
  // In the table, "cpusim: /" is the start of an absolute path, so those cases need a temporary
  // directory given as one. The limits quoted are the largest values that fit: 18446744073709552
  // us times 1000 is just above 2^64 - 1, 18446744073709551615, so the message names
  // 18446744073709551; and 0x100000001 is 4294967297, two above the 32-bit maximum of 4294967295,
  // which a cut to 32 bits would turn into 1.
  struct Case {
    const char* name;
    const char* text;
    const char* message; // how the line begins
    const char* also;    // and what else it says
  } cases[] = {
      {"setting_past_record", R"({"platform": {"protocol": {"dwords": {"0xA8": 1}}}})",
       "cpusim: platform.protocol.dwords.0xA8: ", ""},
      {"hob_too_large", R"({"platform": {"platform_cpu_info": {"source": "hob", "size": 65536}}})",
       "cpusim: platform.platform_cpu_info.size: ", ""},
      {"narrow_width", R"({"machine": {"profile": {"physical_address_bits": 24}}})",
       "cpusim: machine.profile.physical_address_bits: ", ""},
      {"negative_us", R"({"actions": [{"do": "advance_clock", "us": -1}]})",
       "cpusim: actions[0].us: ", ""},
      {"flag_as_text", R"({"actions": [{"do": "stick_ipi_delivery", "sticks": "on"}]})",
       "cpusim: actions[0].sticks: ", ""},
      // Members an action needs, or of the wrong type, used to end as internal errors.
      {"ipi_without_vector", R"({"actions": [{"do": "send_ipi", "cpu": 1}]})",
       "cpusim: actions[0].vector: ", "must be given"},
      {"bogus_procedure",
       R"({"actions": [{"do": "startup_this_ap", "cpu": 1, "procedure": "bogus"}]})",
       "cpusim: actions[0].procedure: ", "\"bogus\""},
      {"this_ap_without_cpu", R"({"actions": [{"do": "startup_this_ap"}]})",
       "cpusim: actions[0].cpu: ", "must be given"},
      {"single_thread_as_text",
       R"({"actions": [{"do": "startup_all_aps", "single_thread": "yes"}]})",
       "cpusim: actions[0].single_thread: ", "true or false"},
      {"wait_event_as_number", R"({"actions": [{"do": "startup_all_aps", "wait_event": 1}]})",
       "cpusim: actions[0].wait_event: ", "true or false"},
      {"switch_without_cpu", R"({"actions": [{"do": "switch_bsp"}]})",
       "cpusim: actions[0].cpu: ", "must be given"},
      {"health_as_list", R"({"actions": [{"do": "enable_disable_ap", "cpu": 1, "health": [1]}]})",
       "cpusim: actions[0].health: ", "object"},
      {"unknown_action",
       R"({"actions": [{"do": "install_smm_base"}, {"do": "advance_clock", "us": 5},
                       {"do": "reboot_the_moon"}]})",
       "cpusim: actions[2].do: ", "no such action \"reboot_the_moon\""},
      // Numbers that would wrap or be cut where they go.
      {"duration_wraps",
       R"({"actions": [{"do": "startup_all_aps", "duration_us": 18446744073709552}]})",
       "cpusim: actions[0].duration_us: ", "18446744073709551"},
      {"health_flags_cut",
       R"({"actions": [{"do": "enable_disable_ap", "cpu": 1,
                        "health": {"flags": "0x100000001"}}]})",
       "cpusim: actions[0].health.flags: ", "4294967295"},
      {"fraction", R"({"machine": {"tsc_hz": 1.5}})", "cpusim: machine.tsc_hz: 1.5 has a fraction",
       ""},
      {"negative_zero", R"({"machine": {"tsc_hz": -0.0}})",
       "cpusim: machine.tsc_hz: -0.0 has a fraction", ""},
      {"exponent", R"({"machine": {"tsc_hz": 1e19}})",
       "cpusim: machine.tsc_hz: 1e+19 has a fraction or an exponent", ""},
      {"too_large_for_any", "{\"machine\": {\n  \"tsc_hz\": 1e400}}", "cpusim: /",
       ".json:2:13: the number 1e400 is too large for any value"},
      {"syntax", "{\"machine\": {\n  \"tsc_hz\" 1}}", "cpusim: /",
       ".json:2:12: syntax error while parsing object separator"},
      {"given_twice", R"({"machine": {"tsc_hz": 1000, "tsc_hz": 2000}})",
       "cpusim: machine.tsc_hz: ", "given twice"},
      {"microcode_missing", R"({"platform": {"microcode": ["nothere.bin"]}})",
       "cpusim: platform.microcode[0]: /", "nothere.bin does not exist"},
      {"nul_in_path", R"({"platform": {"microcode": ["/dev/null\u0000.bin"]}})",
       "cpusim: platform.microcode[0]: ", "NUL"},
  };
  for (const Case& c : cases) {
    CommandResult run = RunCpusim(WriteScenario(c.name, c.text));
    EXPECT_EQ(run.exit_code, 2) << c.name << ": " << run.output;
    // rfind with position 0 tests whether the output begins with the text, without searching
    // further. An empty "also" is found in any output, so cases without a second part pass the
    // next check.
    EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.also), std::string::npos) << c.name << ": " << run.output;
    // The JSON library's exceptions begin with this tag; finding it would mean that a library
    // error reached the user without being put into cpusim's own words.
    EXPECT_EQ(run.output.find("[json.exception"), std::string::npos)
        << c.name << ": " << run.output;
    // Standard output and standard error are counted together, so exactly one line break also
    // proves that no report was printed beside the message.
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << c.name;
  }
}

// Members the format does not have, at any level and in actions, used to leave the default in
// place and exit 0.
TEST(Cpusim, UnknownMembersAreRefusedWithTheClosestName) {
  // The whole output is compared, line break included, so the wording is fixed here. The refused
  // member is named by its full path, but the suggestion gives just the member's own name. When no
  // name is close, as with "zzz", the members allowed at that level are listed instead.
  struct Case {
    const char* name;
    const char* text;
    const char* line;
  } cases[] = {
      {"top", R"({"machin": {}})", "cpusim: machin: no such member; did you mean machine?\n"},
      {"nested", R"({"machine": {"topolgy": {"packages": 2}}})",
       "cpusim: machine.topolgy: no such member; did you mean topology?\n"},
      {"firmware", R"({"firmware": {"fail_alocation": 3}})",
       "cpusim: firmware.fail_alocation: no such member; did you mean fail_allocation?\n"},
      {"action", R"({"actions": [{"do": "advance_clock", "usec": 10}]})",
       "cpusim: actions[0].usec: no such member of advance_clock; did you mean us?\n"},
      {"override", R"({"machine": {"processor_overrides": [{"processor": 1,
                                   "profile": {"mtrrs": {"variable": [{"bse": 0}]}}}]}})",
       "cpusim: machine.processor_overrides[0].profile.mtrrs.variable[0].bse: no such member; "
       "did you mean base?\n"},
      {"far_off", R"({"zzz": 1})",
       "cpusim: zzz: no such member; expected $schema, machine, platform, firmware or actions\n"},
  };
  for (const Case& c : cases) {
    CommandResult run = RunCpusim(WriteScenario(c.name, c.text));
    EXPECT_EQ(run.exit_code, 2) << c.name;
    EXPECT_EQ(run.output, c.line) << c.name;
  }
}

// A control character in a name the message quotes is shown, not written to the terminal.
TEST(Cpusim, MessagesShowControlCharactersOfTheScenario) {
  CommandResult run = RunCpusim(WriteScenario("control", R"({"mach\u0000\u001bine": {}})"));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.output.rfind("cpusim: mach\\x00\\x1Bine: no such member", 0), 0u) << run.output;
}

TEST(Cpusim, UnknownOptionIsNamed) {
  CommandResult run = RunCpusim("--bogus");
  EXPECT_EQ(run.exit_code, 2);
  // A wrong option is followed by the usage text, unlike a bad scenario, which gets a single line.
  // The check therefore covers the beginning of the output and not the whole of it.
  EXPECT_EQ(run.output.rfind("cpusim: unknown option --bogus\nusage: cpusim", 0), 0u) << run.output;
}

// Turning sticking delivery off again says so.
TEST(Cpusim, StickingDeliveryTurnedOffIsReportedAsOff) {
  CommandResult run = RunCpusim(
      WriteScenario("unstick", R"({"actions": [{"do": "stick_ipi_delivery", "sticks": false}]})") +
      " --json");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The conversion to a string throws if the action has no detail, so a missing detail fails the
  // test and does not pass as one without the word.
  const std::string detail = nlohmann::json::parse(run.output)["actions"][0]["detail"];
  EXPECT_EQ(detail.find("sticks"), std::string::npos) << detail;
}

// --trace writes the event log as a trace Perfetto opens; a trace that cannot be written is exit 2.
TEST(Cpusim, TraceIsWrittenAsTraceEventsOrRefusedWhenItCannotBe) {
  const std::string path = testing::TempDir() + "/trace_" + std::to_string(getpid()) + ".json";
  CommandResult run = RunCpusim("--trace " + path);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // With exceptions turned off, the parser returns a discarded value for bad text. ReadTextFile
  // gives an empty string for a file it cannot read, so a trace that was not written fails at the
  // next check, with its path in the message.
  const nlohmann::json trace = nlohmann::json::parse(test::ReadTextFile(path), nullptr, false);
  // The member must be known to exist before it is read: on a const JSON object, operator[] with a
  // missing key is undefined behaviour and does not insert a null.
  ASSERT_TRUE(trace.is_object() && trace.contains("traceEvents")) << path;
  EXPECT_FALSE(trace["traceEvents"].empty());
  std::remove(path.c_str());
  run = RunCpusim("--trace /nonexistent/folder/trace.json");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find("cannot write the trace"), std::string::npos) << run.output;
  EXPECT_EQ(RunCpusim("--trace").exit_code, 2);
}

// --timeline-window and --lanes draw part of the run; a malformed or impossible value, or either
// without --timeline, is exit 2 with one line naming the option, and no report.
TEST(Cpusim, TimelineWindowAndLanesAreStrict) {
  const std::string svg = testing::TempDir() + "/part_" + std::to_string(getpid()) + ".svg";
  // Processors are numbered from 0, so 8 is the first number outside the default machine. The
  // window from 900000000 us is well formed but lies 900 virtual seconds in, after the run's end,
  // and is refused for that. Messages without a final line break in the table are compared up to
  // that point and may go on.
  struct Case {
    const char* arguments;
    const char* message; // how the output begins
  } cases[] = {
      {"--timeline-window 5:3", "cpusim: --timeline-window: START_US 5 is not below END_US 3\n"},
      {"--timeline-window 5", "cpusim: --timeline-window needs START_US:END_US"},
      {"--timeline-window", "cpusim: --timeline-window needs START_US:END_US"},
      {"--timeline-window 900000000:900000001", "cpusim: --timeline-window: the run ends at "},
      {"--lanes 0,8", "cpusim: --lanes: the run has no processor 8 (it has 8: 0-7)\n"},
      {"--lanes 3-1", "cpusim: --lanes: the range 3-1 runs backwards\n"},
      {"--lanes 1,,2", "cpusim: --lanes needs processor numbers and ranges"},
      {"--lanes", "cpusim: --lanes needs processor numbers and ranges"},
  };
  for (const Case& c : cases) {
    // The tested option comes last, so the cases without a value really end the command line and
    // cannot take another option as their value.
    CommandResult run = RunCpusim("--timeline " + svg + " " + c.arguments);
    EXPECT_EQ(run.exit_code, 2) << c.arguments;
    EXPECT_EQ(run.output.rfind(c.message, 0), 0u) << c.arguments << ": " << run.output;
    // "Summary:" belongs to the text report; it must be missing even when the value is refused
    // against facts of the run, such as its end or its processors.
    EXPECT_EQ(run.output.find("Summary:"), std::string::npos) << c.arguments;
  }
  // Both values are valid, so the refusal can come from nothing but the missing --timeline.
  for (const char* alone : {"--lanes 0", "--timeline-window 0:10"}) {
    CommandResult run = RunCpusim(alone);
    EXPECT_EQ(run.exit_code, 2) << alone;
    EXPECT_EQ(run.output.rfind("cpusim: --timeline-window and --lanes choose what --timeline", 0),
              0u)
        << run.output;
  }
  // A list may mix single numbers and ranges: 0,2-3 chooses processors 0, 2 and 3, hence the three
  // lanes below. The window is in microseconds, so 0:60000 shows the first 60 ms.
  CommandResult drawn = RunCpusim("--timeline " + svg + " --lanes 0,2-3 --timeline-window 0:60000");
  ASSERT_EQ(drawn.exit_code, 0) << drawn.output;
  test::SvgDocument picture(test::ReadTextFile(svg));
  ASSERT_TRUE(picture.well_formed());
  EXPECT_EQ(picture.Select("//s:g[@class='lane']").size(), 3u);
  std::remove(svg.c_str());
}

} // namespace
