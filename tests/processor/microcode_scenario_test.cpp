// Microcode update files named by a scenario, and what the report shows of them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/report/report.h"
#include "sim/scenario/microcode_file.h"
#include "tests/support/microcode_patch_builder.h"
#include "tests/support/scenario_fixture.h"

namespace {

// The process id in the name keeps test programs running side by side off each other's files.
// Within one process, writing the same name again replaces the earlier file, so files needed
// together must differ in name.
std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string path = testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".bin";
  // The stream is a temporary that closes at the end of this statement, so the bytes are flushed
  // before the caller puts the path into a scenario.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return path;
}

// Returns scenario overrides as JSON text, with the paths in the order given. `bsp` holds bare
// profile members without their outer braces, such as "rejects_microcode": true, and reaches
// processor 0 alone; left empty, it adds no "machine" member at all. Tests that need more members
// parse the text again and extend it.
std::string MicrocodeScenario(const std::vector<std::string>& paths, const std::string& bsp = "") {
  nlohmann::json document = {{"platform", {{"microcode", paths}}}};
  if (!bsp.empty()) {
    // The explicit array() matters: a braced list of pairs that start with a string would become a
    // JSON object, while the overrides are a list with one object per processor.
    document["machine"]["processor_overrides"] = nlohmann::json::array(
        {{{"processor", 0}, {"profile", nlohmann::json::parse("{" + bsp + "}")}}});
  }
  return document.dump();
}

// Runs a scenario from boot through its actions and reports the end state. The result of Boot is
// not looked at here, so callers judge from the report alone; a test that needs the status or the
// session itself builds its own.
nlohmann::json BootAndReport(const std::string& overrides) {
  sim::Session session(test::ScenarioWith(overrides));
  session.Boot();
  session.RunActions();
  return sim::BuildReport(session);
}

TEST(MicrocodeScenario, FilesAreServedInOrderAndTheReportShowsPatchesAndTheBsp) {
  std::string older = WriteFile("older", test::BuildPatch({.revision = 0x31}));
  // This patch has the highest revision of the three but a signature the processors lack. Were the
  // signature ignored, they would end at 0x90 and not at 0x34. It is still collected, since
  // collecting does not depend on a match.
  std::string other =
      WriteFile("other", test::BuildPatch({.revision = 0x90, .signature = 0x000B0712}));
  std::string newer = WriteFile("newer", test::BuildPatch({.revision = 0x34, .data_size = 4000}));
  nlohmann::json report = BootAndReport(MicrocodeScenario({older, other, newer}));

  const nlohmann::json& patches = report["microcode_patches"];
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0]["revision"], 0x31);
  EXPECT_EQ(patches[1]["signature"], 0x000B0712);
  EXPECT_EQ(patches[2]["revision"], 0x34);
  // The 4000 bytes of data plus the 48-byte header.
  EXPECT_EQ(patches[2]["size"], 4048);
  EXPECT_EQ(patches[0]["platform_flags"], 2);
  // The APs take the same patch during the MP start-up, each from the list copy.
  ASSERT_EQ(report["processors"].size(), 8u);
  for (const nlohmann::json& cpu : report["processors"]) {
    EXPECT_EQ(cpu["microcode_revision"], 0x34) << cpu["number"];
  }
  const nlohmann::json& bsp = report["processors"][0];
  EXPECT_EQ(bsp["apic_id"], 0);
  EXPECT_EQ(bsp["signature"], 0x000A0671);
  EXPECT_EQ(bsp["microcode_revision"], 0x34);
  // The revision at power-on is kept apart from the current one, which the load has overwritten;
  // the text report needs both for its "0x2A -> 0x34".
  EXPECT_EQ(bsp["microcode_revision_at_power_on"], 0x2A);
  EXPECT_EQ(bsp["core_frequency_mhz"], 2400);
  EXPECT_TRUE(report["microcode_status_codes"].empty());
  EXPECT_FALSE(sim::ReportFailed(report));

  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("Microcode patches collected (3)"), std::string::npos) << text;
  EXPECT_NE(text.find("microcode revision 0x2A -> 0x34"), std::string::npos) << text;
  // The closing quote is part of the search, so padding or a stray NUL after the brand string
  // would fail it.
  EXPECT_NE(text.find("Qorix(R) Q7-2400 Processor @ 2.40GHz\""), std::string::npos) << text;
}

// Only processor 0 refuses the patch, hence exactly one status code: the APs get no override and
// add none. The BSP stays at its power-on revision 0x2A, while the code still names the revision
// it was offered, 0x3C.
TEST(MicrocodeScenario, RefusingProcessorShowsTheLoadError) {
  std::string path = WriteFile("refused", test::BuildPatch({.revision = 0x3C}));
  nlohmann::json report = BootAndReport(MicrocodeScenario({path}, R"("rejects_microcode": true)"));
  ASSERT_EQ(report["microcode_status_codes"].size(), 1u);
  EXPECT_EQ(report["microcode_status_codes"][0]["value"], 0x0001100A);
  EXPECT_EQ(report["microcode_status_codes"][0]["revision"], 0x3C);
  EXPECT_EQ(report["processors"][0]["microcode_revision"], 0x2A);
  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("(patch revision 0x3C)"), std::string::npos) << text;
}

TEST(MicrocodeScenario, APatchNotCollectedHasItsLineInTheReport) {
  std::vector<uint8_t> damaged = test::BuildPatch({.revision = 0x3D});
  // The size is altered in the finished file, which the scenario loader still accepts; the patch
  // is turned down only when the patches are collected.
  test::SetWord(damaged, test::kDataSize, 62); // no whole number of 32-bit words
  std::string good = WriteFile("good", test::BuildPatch({.revision = 0x31}));
  std::string bad = WriteFile("damaged", damaged);
  nlohmann::json report = BootAndReport(MicrocodeScenario({good, bad}));
  ASSERT_EQ(report["microcode_patches"].size(), 1u);
  ASSERT_EQ(report["microcode_status_codes"].size(), 1u);
  const nlohmann::json& code = report["microcode_status_codes"][0];
  EXPECT_EQ(code["value"], 0x0001100A);
  // Offers count from 1 and include the patches that were collected, so the damaged second file is
  // offer 2 although the list of patches has one entry. The value is the same 0x0001100A as for a
  // refused load; offer and cause tell the two apart.
  EXPECT_EQ(code["offer"], 2);
  EXPECT_EQ(code["revision"], 0x3D);
  EXPECT_EQ(code["cause"], 2);
  std::string text = sim::RenderTextReport(report);
  EXPECT_NE(text.find("patch offered 2 (revision 0x3D) not collected: its header's sizes describe "
                      "no patch"),
            std::string::npos)
      << text;
}

// The example in docs/examples names its files relative to itself: an older patch for this
// signature, then a newer one whose extended signature table names it.
TEST(MicrocodeScenario, ExampleScenarioLoadsBothPatchesInTurn) {
  // Loaded through LoadScenarioFile and not as text, because the relative patch paths need the
  // scenario file's own folder.
  sim::Session session(
      sim::LoadScenarioFile(std::string(SOURCE_DIR) + "/docs/examples/microcode.json"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  nlohmann::json report = sim::BuildReport(session);
  ASSERT_EQ(report["microcode_patches"].size(), 2u);
  // The second patch's main header names another signature than the processors', so its load below
  // can only come from the extended signature table.
  EXPECT_EQ(report["microcode_patches"][1]["signature"], 0x000B0712);
  std::vector<uint32_t> accepted;
  for (const sim::MicrocodeLoad& load : session.machine().processor(0).microcode_loads) {
    // A refused load counts as 0, so the comparison checks the order of the loads, their number
    // and that both were accepted.
    accepted.push_back(load.accepted ? load.revision : 0);
  }
  EXPECT_EQ(accepted, (std::vector<uint32_t>{0x31, 0x35}));
  EXPECT_EQ(report["processors"][0]["microcode_revision"], 0x35);
}

// The BSP updates its microcode before the MP start-up gives it a block; its block still holds
// the result, as each AP's holds its own.
TEST(MicrocodeScenario, EveryProcessorBlockHoldsItsUpdateTheBspsIncluded) {
  sim::Session session(
      sim::LoadScenarioFile(std::string(SOURCE_DIR) + "/docs/examples/microcode.json"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  nlohmann::json report = sim::BuildReport(session);
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(report["mp"]["processors"].empty());
  for (const nlohmann::json& cpu : report["mp"]["processors"]) {
    EXPECT_EQ(cpu["microcode_status"], 0) << cpu.dump();
    EXPECT_EQ(cpu["microcode_revision"], 0x35) << cpu.dump();
  }
}

// The scenario still names a valid patch file, so the empty lists come from the absent protocol
// and not from a lack of patches. The processor records go missing with it, not just the
// microcode.
TEST(MicrocodeScenario, WithoutThePlatformProtocolNothingIsCollectedOrDescribed) {
  std::string path = WriteFile("unused", test::BuildPatch({}));
  nlohmann::json document = nlohmann::json::parse(MicrocodeScenario({path}));
  document["firmware"]["absent_protocols"] = {"platform_cpu"};
  nlohmann::json report = BootAndReport(document.dump());
  EXPECT_TRUE(report["microcode_patches"].empty());
  EXPECT_TRUE(report["processors"].empty());
  EXPECT_NE(sim::RenderTextReport(report).find("Processors described (0)"), std::string::npos);
}

TEST(MicrocodeScenario, TruncatedOrTooShortFilesAreRefusedByName) {
  std::vector<uint8_t> whole = test::BuildPatch({.data_size = 8000});
  // The header announces 8000 + 48 = 8048 bytes, but only 4096 are in the file.
  std::vector<uint8_t> truncated(whole.begin(), whole.begin() + 4096);
  // A data size of 0 stands for the format's fixed total of 2048 bytes, so 2044 is one 32-bit word
  // short. The third case, 40 bytes, does not even hold the 48-byte header.
  std::vector<uint8_t> fixed_size = test::BuildPatch({.data_size = 0});
  fixed_size.resize(2044);
  for (const std::vector<uint8_t>& bytes :
       {truncated, fixed_size, std::vector<uint8_t>(whole.begin(), whole.begin() + 40)}) {
    std::string path = WriteFile("short", bytes);
    try {
      // Building the scenario must already throw; no session is started. ADD_FAILURE does not
      // leave the loop, so the remaining sizes are still tried.
      test::ScenarioWith(MicrocodeScenario({path}));
      ADD_FAILURE() << "a file of " << bytes.size() << " bytes was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
}

// A device, a pipe or a folder would be read without end or fail half-way; a file larger than any
// patch would be read whole into memory. Each is refused by name before its bytes are read.
TEST(MicrocodeScenario, PathsThatAreNoPatchFileAreRefusedWithoutReadingThem) {
  // Nothing ever writes to this pipe, so a loader that opened it for reading before checking its
  // type would hang the test.
  std::string fifo = testing::TempDir() + "/patch_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = WriteFile("huge", test::BuildPatch({.data_size = 0}));
  // truncate extends the file with zeros behind an intact patch. One byte over the limit, the size
  // alone is the reason to refuse it.
  ASSERT_EQ(truncate(huge.c_str(), off_t(sim::kLargestMicrocodeFile) + 1), 0);
  std::string largest = WriteFile("largest", test::BuildPatch({.data_size = 0}));
  ASSERT_EQ(truncate(largest.c_str(), off_t(sim::kLargestMicrocodeFile)), 0);
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {testing::TempDir(), "not a regular file"},
      {huge, "more than"},
      {"/nonexistent/patch.bin", "/nonexistent/patch.bin does not exist"},
  };
  for (const Case& c : cases) {
    try {
      // The file of exactly the largest size goes first in each case. The error must name index 1,
      // which shows that the limit itself is still accepted.
      test::ScenarioWith(MicrocodeScenario({largest, c.path}));
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const sim::ScenarioError& error) {
      EXPECT_EQ(error.member(), "platform.microcode[1]") << c.path;
      EXPECT_NE(error.reason().find(c.path), std::string::npos) << error.what();
      EXPECT_NE(error.reason().find(c.reason), std::string::npos) << error.what();
    }
  }
  unlink(fifo.c_str());
  unlink(huge.c_str());
  unlink(largest.c_str());
}

// The platform copies its patches into firmware pages when it powers on: a memory map without room
// for them is a bad scenario, not a platform that serves fewer patches.
TEST(MicrocodeScenario, PatchesTheMemoryMapCannotHoldAreRefusedAtPowerOn) {
  std::vector<std::string> paths = {WriteFile("first", test::BuildPatch({.data_size = 0})),
                                    WriteFile("second", test::BuildPatch({.data_size = 0}))};
  nlohmann::json document = nlohmann::json::parse(MicrocodeScenario(paths));
  // Room for the firmware's six pages of page tables and one page more: not for two patches.
  document["machine"]["memory"] = {{{"base", "0x100000"}, {"length", "0x7000"}}};
  // Loading stays outside the try block on purpose: the scenario must load, and only the session's
  // constructor, where the machine powers on, may refuse it.
  sim::Scenario scenario = test::ScenarioWith(document.dump());
  try {
    sim::Session session(scenario);
    ADD_FAILURE() << "powered on";
  } catch (const sim::ScenarioError& error) {
    // The member carries no index, unlike the errors for a single file, because the list as a
    // whole does not fit.
    EXPECT_EQ(error.member(), "platform.microcode");
  }
}

// The patches of one scenario are held in memory together, so their sum is bounded too.
TEST(MicrocodeScenario, FilesBeyondTheScenarioTotalAreRefused) {
  // One file is named many times over. Each mention counts towards the total, so the test reaches
  // the bound with a single file on disk.
  std::string largest = WriteFile("largest_of_many", test::BuildPatch({.data_size = 0}));
  ASSERT_EQ(truncate(largest.c_str(), off_t(sim::kLargestMicrocodeFile)), 0);
  // The division rounds down, so this many copies cannot exceed the total. Indexes start at 0,
  // which makes `fitting` the index of the extra patch that is refused below.
  size_t fitting = sim::kLargestMicrocodeTotal / sim::kLargestMicrocodeFile;
  std::vector<std::string> paths(fitting, largest);
  EXPECT_EQ(
      test::ScenarioWith(MicrocodeScenario(paths)).firmware.platform_cpu.microcode_patches.size(),
      fitting);
  paths.push_back(WriteFile("one_more", test::BuildPatch({})));
  try {
    test::ScenarioWith(MicrocodeScenario(paths));
    ADD_FAILURE() << "more than the total was accepted";
  } catch (const sim::ScenarioError& error) {
    EXPECT_EQ(error.member(), "platform.microcode[" + std::to_string(fitting) + "]");
  }
  unlink(largest.c_str());
}

// Every processor boots at one revision and is offered the same patches: it never goes back to an
// older patch, keeps the success of a load that a corrupt newer patch follows, and a corrupt patch
// is reported for each processor that loaded nothing, with the "no update" code when it runs none.
struct FleetCase {
  // Serves as the test's name and as the prefix of its patch files, so it must be unique and made
  // of letters and digits.
  const char* name;
  // The revision all processors power on with; 0 means that they run no microcode.
  uint32_t running;
  std::vector<std::vector<uint8_t>> patches;
  uint32_t revision;
  const char* status;
  // Codes expected from each processor, the BSP included, without the processor number that the
  // test adds in the top byte.
  std::vector<uint32_t> codes_per_processor;
};

// Flips one bit behind the 48-byte header, so revision, signature and sizes still read correctly
// and only the checksum fails. The patch is therefore collected and offered like a good one, and
// the fault shows when a processor comes to load it. The parameter is a copy, so the caller's
// patch stays whole.
std::vector<uint8_t> Corrupt(std::vector<uint8_t> patch) {
  patch[60] ^= 1;
  return patch;
}

class MicrocodeFleet : public testing::TestWithParam<FleetCase> {};

TEST_P(MicrocodeFleet, EveryProcessorEndsAlikeAndReportsAlike) {
  const FleetCase& c = GetParam();
  std::vector<std::string> paths;
  for (size_t i = 0; i < c.patches.size(); i++) {
    paths.push_back(WriteFile(std::string(c.name) + std::to_string(i), c.patches[i]));
  }
  nlohmann::json document = nlohmann::json::parse(MicrocodeScenario(paths));
  // Set in the profile shared by the whole machine, where the `bsp` argument of MicrocodeScenario
  // would change processor 0 alone.
  document["machine"]["profile"]["microcode_revision"] = c.running;
  nlohmann::json report = BootAndReport(document.dump());
  ASSERT_EQ(report["processors"].size(), 8u);
  for (const nlohmann::json& cpu : report["processors"]) {
    EXPECT_EQ(cpu["microcode_revision"], c.revision) << cpu["number"];
  }
  for (const nlohmann::json& cpu : report["mp"]["processors"]) {
    // The status is compared for the APs only; the BSP is covered by the revisions above and the
    // codes below.
    if (cpu["number"] != 0) {
      EXPECT_EQ(cpu["microcode_status_name"], c.status) << cpu["number"];
    }
  }
  std::vector<uint32_t> expected;
  for (uint32_t k = 0; k < 8; k++) {
    for (uint32_t value : c.codes_per_processor) {
      // Packs processor and code into one number: processor 3 with 0x0001100D gives 0x0301100D.
      // This works because the codes leave the top byte free.
      expected.push_back(k << 24 | value);
    }
  }
  std::vector<uint32_t> sent;
  for (const nlohmann::json& code : report["microcode_status_codes"]) {
    sent.push_back(code["instance"].get<uint32_t>() << 24 | code["value"].get<uint32_t>());
  }
  // Sorting takes the order of reporting out of the comparison, but a missing, extra or repeated
  // code still fails it.
  std::sort(sent.begin(), sent.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sent, expected);
}

// In the second case the corrupt 0x35 is tried after 0x31 has loaded, so the status stays a
// success and no code is sent. In the last case nothing loads and nothing was running, so each of
// the 8 processors sends both codes, 16 in all.
INSTANTIATE_TEST_SUITE_P(Cases, MicrocodeFleet,
                         testing::Values(FleetCase{"OlderPatchIsNeverLoaded",
                                                   0x40,
                                                   {test::BuildPatch({.revision = 0x31})},
                                                   0x40,
                                                   "EFI_NOT_FOUND",
                                                   {}},
                                         FleetCase{"GoodPatchThenCorruptNewerOne",
                                                   0x2A,
                                                   {test::BuildPatch({.revision = 0x31}),
                                                    Corrupt(test::BuildPatch({.revision = 0x35}))},
                                                   0x31,
                                                   "EFI_SUCCESS",
                                                   {}},
                                         FleetCase{"CorruptPatchOnProcessorsWithoutMicrocode",
                                                   0,
                                                   {Corrupt(test::BuildPatch({.revision = 0x31}))},
                                                   0,
                                                   "EFI_CRC_ERROR",
                                                   {0x0001100A, 0x0001100D}}),
                         [](const testing::TestParamInfo<FleetCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
