// The OS hand-off end to end, through scenarios and the report: where the APs are parked and how
// each one halts, the SMRAM view of what the SMM side received, a second trigger, every SMM-side
// failure leaving the boot going, the MP services through the parking buffer, machines of one
// and of many processors, and APs that never answer.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"
#include "sim/machine/hex_text.h"
#include "sim/report/report.h"
#include "sim/scenario/scenario.h"
#include "sim/scenario/session.h"
#include "tests/support/scenario_fixture.h"

namespace {

using nlohmann::json;

const char* kTrigger = R"({"do": "install_handoff_trigger"})";

// The default scenario with SMM base installed before the entry (SmmAllocatePool needs it),
// these overrides merged in, and these actions; boots it and builds the report.
struct HandOffRun {
  std::unique_ptr<sim::Session> session;
  json report;

  explicit HandOffRun(const std::string& overrides,
                      const std::vector<std::string>& actions = {kTrigger}) {
    json document = json::parse(R"({"firmware": {"smm_base": "before"}})");
    sim::MergeScenario(document, json::parse(overrides));
    document["actions"] = json::array();
    for (const std::string& action : actions) {
      document["actions"].push_back(json::parse(action));
    }
    session = std::make_unique<sim::Session>(sim::LoadScenario(document));
    session->Boot();
    session->RunActions();
    report = sim::BuildReport(*session);
  }
  const json& handoff() const { return report["handoff"]; }
  const json& smm() const { return report["handoff"]["smm"]; }
  uint64_t parking() const { return handoff()["parking"]["address"].get<uint64_t>(); }
};

void ExpectBootGoesOn(const HandOffRun& run, const char* what) {
  EXPECT_EQ(run.report["entry_status"], 0u) << what;
  EXPECT_TRUE(run.report["problems"].empty()) << what << ": " << run.report["problems"].dump();
  for (const json& action : run.report["actions"]) {
    EXPECT_EQ(action["status"], 0u) << what << ": " << action.dump();
  }
}

// Every AP halted in real mode, interrupts off, in the parking page.
void ExpectEveryApParkedInRealMode(const HandOffRun& run) {
  ASSERT_FALSE(run.handoff()["aps"].empty());
  for (const json& ap : run.handoff()["aps"]) {
    EXPECT_EQ(ap["how"], "halted after recording its presence (BistCollect)") << ap.dump();
    EXPECT_EQ(ap["mode"], "real mode") << ap.dump();
    EXPECT_EQ(ap["interrupt_flag"], false) << ap.dump();
    EXPECT_EQ(ap["last_startup_page"], run.parking()) << ap.dump();
  }
}

bool ParkedInTwoReservedPages(const HandOffRun& run) {
  const json& memory = run.handoff()["parking"]["memory"];
  return memory["type_name"] == "EfiReservedMemoryType" &&
         memory["held_by"] ==
             "a page allocation at " + sim::HexText(run.parking()) + " of 2 page(s)";
}

TEST(HandOffScenario, WithoutLegacyBiosTheApsHaltInTheFirstOfTwoReservedPagesBelow640KiB) {
  HandOffRun run("{}");
  ExpectBootGoesOn(run, "default");
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 1);
  EXPECT_EQ(run.parking() % 4096, 0u);
  EXPECT_LE(run.parking() + 2 * 4096 - 1, 0x9FFFFu);
  EXPECT_TRUE(ParkedInTwoReservedPages(run)) << run.handoff()["parking"].dump();
  ExpectEveryApParkedInRealMode(run);
  EXPECT_TRUE(run.handoff()["copy_legacy_region"].empty());
}

struct EbdaCase {
  const char* what;
  uint16_t segment;
  uint8_t kib;
  uint64_t parking; // 0: the two reserved pages instead
  const char* more; // further scenario members
};

class HandOffEbda : public testing::TestWithParam<EbdaCase> {};

TEST_P(HandOffEbda, TheParkingPageFollowsTheAreaOnlyWhenItIsAWholeFreePageBelow640KiB) {
  const EbdaCase& c = GetParam();
  json overrides = {
      {"firmware",
       {{"legacy_bios", {{"present", true}, {"ebda_segment", c.segment}, {"ebda_kib", c.kib}}}}}};
  sim::MergeScenario(overrides, json::parse(c.more));
  HandOffRun run(overrides.dump());
  ExpectBootGoesOn(run, c.what);
  EXPECT_EQ(run.handoff()["ebda"]["base"], uint64_t(c.segment) * 16) << c.what;
  if (c.parking != 0) {
    EXPECT_EQ(run.parking(), c.parking) << c.what;
    EXPECT_EQ(run.handoff()["parking"]["memory"]["type_name"], "EfiReservedMemoryType") << c.what;
  } else {
    EXPECT_TRUE(ParkedInTwoReservedPages(run)) << c.what << ": " << run.handoff()["parking"].dump();
  }
  ExpectEveryApParkedInRealMode(run);
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Areas, HandOffEbda,
    testing::Values(EbdaCase{"ending on a page boundary", 0x9B80, 2, 0x9C000, "{}"},
                    EbdaCase{"ending inside a page", 0x9B80, 3, 0x9D000, "{}"},
                    EbdaCase{"leaving no whole page below 640 KiB", 0x9F80, 4, 0, "{}"},
                    EbdaCase{"beginning above 640 KiB", 0xFFFF, 0xFF, 0, "{}"},
                    EbdaCase{
                        "followed by SMRAM the firmware keeps", 0x8F00, 4, 0,
                        R"({"firmware": {"smm": {"smram": [{"base": "0x90000", "size": "0x10000"},
                                                    {"size": "0x800000"}]}}})"},
                    EbdaCase{"followed by no RAM", 0x7F00, 4, 0,
                             R"({"machine": {"memory": [{"base": "0x10000", "length": "0x70000"},
                                            {"base": "0x100000", "length": "0x7FE00000"}]}})"}),
    [](const testing::TestParamInfo<EbdaCase>& info) { return std::to_string(info.index); });

TEST(HandOffScenario, OneProcessorParksNothingAndStillHandsTheDataToSmram) {
  HandOffRun run(R"({"machine": {"topology": {"packages": 1, "cores_per_package": 1,
                                              "threads_per_core": 1}},
                     "platform": {"protocol": {"processor_counts": [1, 1, 1, 1]}}})");
  ExpectBootGoesOn(run, "one processor");
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
  EXPECT_EQ(run.handoff()["ap_park_count"], 0u);
  EXPECT_TRUE(run.handoff()["aps"].empty());
  ASSERT_FALSE(run.smm()["smram_view"].is_null());
  EXPECT_EQ(run.smm()["smram_view"]["matches_s3_area"], true);
}

// The regions follow the descriptors the S3 area holds: with the driver's 0x48-byte GDT and
// 0x1000-byte IDT they start at 226, 298, 308 and 4404.
TEST(HandOffScenario, TheSmramCopyMatchesTheS3AreaRegionByRegion) {
  HandOffRun run("{}");
  const json& view = run.smm()["smram_view"];
  ASSERT_FALSE(view.is_null()) << run.smm()["smis"].dump();
  EXPECT_EQ(view["matches_s3_area"], true) << view.dump();
  const json& s3 = run.report["s3"];
  const uint64_t gdt = s3["gdt_descriptor"]["limit"].get<uint64_t>() + 1;
  const uint64_t idt = s3["idt_descriptor"]["limit"].get<uint64_t>() + 1;
  ASSERT_EQ(gdt, 0x48u);
  ASSERT_EQ(idt, 0x1000u);
  const uint64_t expected_offsets[] = {216, 226, 298, 308, 4404, 4416, 20800, 21312};
  for (size_t i = 0; i < std::size(expected_offsets); i++) {
    EXPECT_EQ(view["regions"][i]["offset"], expected_offsets[i]) << "region " << i;
    EXPECT_EQ(view["regions"][i]["matches"], true) << view["regions"][i].dump();
  }
  EXPECT_EQ(view["regions"][1]["size"], gdt);
  EXPECT_EQ(view["regions"][3]["size"], idt);
  EXPECT_EQ(view["gdt_descriptor"], s3["gdt_descriptor"]);
  EXPECT_EQ(view["idt_descriptor"], s3["idt_descriptor"]);
  EXPECT_EQ(view["mtrr_table_entries"], s3["mtrr_table_entries"]);
  EXPECT_EQ(view["msr_table_entries"], s3["msr_table"]);
  EXPECT_EQ(view["header"]["s3_structure"], s3["structure"]);
  EXPECT_EQ(run.smm()["variable"]["attributes"], 2u);
  EXPECT_EQ(run.smm()["variable"]["buffer_size"], view["size"]);
}

// The view compares: an MTRR table changed after the hand-off no longer matches what SMRAM holds.
TEST(HandOffScenario, TheSmramViewShowsAnS3AreaThatChangedAfterTheCopy) {
  HandOffRun run("{}");
  ASSERT_NE(S3CpuData, nullptr);
  S3CpuData->MpData.S3MtrrTable[8] ^= 0xFF;
  const json view = sim::BuildReport(*run.session)["handoff"]["smm"]["smram_view"];
  EXPECT_EQ(view["regions"][6]["matches"], false);
  EXPECT_EQ(view["matches_s3_area"], false);
  EXPECT_NE(sim::RenderTextReport(sim::BuildReport(*run.session)).find("DIFFERS"),
            std::string::npos);
}

TEST(HandOffScenario, MicrocodePatchesArriveInSmramWithTheirRevisions) {
  const std::string examples = std::string(SOURCE_DIR) + "/docs/examples/";
  json document = json::parse(R"({"firmware": {"smm_base": "before"}})");
  document["platform"]["microcode"] = {examples + "q7-a0671-r31.bin",
                                       examples + "q9-b0712-r35.bin"};
  document["actions"] = json::array({json::parse(kTrigger)});
  sim::Session session(sim::LoadScenario(document));
  session.Boot();
  session.RunActions();
  const json view = sim::BuildReport(session)["handoff"]["smm"]["smram_view"];
  ASSERT_FALSE(view.is_null());
  ASSERT_FALSE(view["microcode_patches"].empty());
  EXPECT_EQ(view["regions"][8]["matches"], true) << view["microcode_patches"].dump();
  EXPECT_EQ(view["microcode_patches"][0]["revision"], 0x31u);
  EXPECT_EQ(view["matches_s3_area"], true);
}

size_t IpiEvents(const json& report) {
  size_t ipis = 0;
  for (const json& event : report["events"]) {
    ipis += event["kind"] == "ipi";
  }
  return ipis;
}

TEST(HandOffScenario, ASecondTriggerInstallationDoesNothing) {
  json once;
  {
    HandOffRun run("{}");
    once = run.report;
  }
  HandOffRun twice("{}", {kTrigger, kTrigger});
  ExpectBootGoesOn(twice, "twice");
  EXPECT_EQ(twice.handoff()["trigger_installations"], 2u);
  EXPECT_EQ(twice.handoff()["ap_park_count"], once["handoff"]["ap_park_count"]);
  EXPECT_EQ(twice.smm()["smis"].size(), 1u);
  EXPECT_EQ(twice.smm()["pool_calls"].size(), 1u);
  EXPECT_EQ(twice.smm()["access_calls"], once["handoff"]["smm"]["access_calls"]);
  EXPECT_EQ(IpiEvents(twice.report), IpiEvents(once));
}

struct SmmFailure {
  const char* what;
  const char* overrides;
  bool copied;
};

class HandOffSmmFailure : public testing::TestWithParam<SmmFailure> {};

// The driver relies on nothing the SMM side answers: whatever fails there, the APs are parked, a
// later MP services call works, and the simulator finds nothing wrong.
TEST_P(HandOffSmmFailure, LeavesTheBootGoing) {
  const SmmFailure& c = GetParam();
  HandOffRun run(c.overrides,
                 {kTrigger, R"({"do": "startup_this_ap", "cpu": 1, "procedure": "record"})"});
  ExpectBootGoesOn(run, c.what);
  EXPECT_EQ(run.report["actions"][1]["ran_on"], json::array({1})) << c.what;
  EXPECT_EQ(run.handoff()["hand_off_done"], true) << c.what;
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 1);
  EXPECT_EQ(!run.smm()["smram_view"].is_null(), c.copied) << c.what << ": " << run.smm().dump();
  for (const json& region : run.smm()["smram"]) {
    EXPECT_EQ(region["open"], false) << c.what << ": SMRAM left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, HandOffSmmFailure,
    testing::Values(SmmFailure{"no SMM access protocol",
                               R"({"firmware": {"absent_protocols": ["smm_access"]}})", true},
                    SmmFailure{"no SMM control protocol",
                               R"({"firmware": {"absent_protocols": ["smm_control"]}})", false},
                    SmmFailure{"no SMM base protocol", R"({"firmware": {"smm_base": "never"}})",
                               false},
                    SmmFailure{"SmmAllocatePool failing",
                               R"({"firmware": {"smm": {"allocate_pool": "fails"}}})", false},
                    SmmFailure{"no SMRAM at all", R"({"firmware": {"smm": {"smram": []}}})", false},
                    SmmFailure{"SmramCpuNvs not written",
                               R"({"firmware": {"fail_set_variable": ["SmramCpuNvs"]}})", false}),
    [](const testing::TestParamInfo<SmmFailure>& info) { return std::to_string(info.index); });

struct DispatchCase {
  const char* what;
  const char* overrides;
  const char* action;
  size_t runs;
};

class HandOffDispatch : public testing::TestWithParam<DispatchCase> {};

// After the hand-off the MP services wake APs through the parking page, with and without legacy
// BIOS support, and the procedure runs on them.
TEST_P(HandOffDispatch, RunsTheProcedureThroughTheParkingPage) {
  const DispatchCase& c = GetParam();
  HandOffRun run(c.overrides, {kTrigger, c.action});
  ExpectBootGoesOn(run, c.what);
  EXPECT_EQ(run.report["actions"][1]["ran_on"].size(), c.runs) << c.what;
  for (const json& ap : run.handoff()["aps"]) {
    const bool ran = std::find(run.report["actions"][1]["ran_on"].begin(),
                               run.report["actions"][1]["ran_on"].end(),
                               ap["processor"]) != run.report["actions"][1]["ran_on"].end();
    EXPECT_EQ(ap["last_startup_page"], run.parking()) << c.what << ": " << ap.dump();
    EXPECT_EQ(ap["how"], ran ? "halted after its procedure returned"
                             : "halted after recording its presence (BistCollect)")
        << c.what << ": " << ap.dump();
  }
}

const char* kLegacy = R"({"firmware": {"legacy_bios": {"present": true}}})";
const char* kThisAp = R"({"do": "startup_this_ap", "cpu": 3, "procedure": "record"})";
const char* kAllAps = R"({"do": "startup_all_aps", "procedure": "record"})";

INSTANTIATE_TEST_SUITE_P(
    Calls, HandOffDispatch,
    testing::Values(DispatchCase{"StartupThisAP", "{}", kThisAp, 1},
                    DispatchCase{"StartupAllAPs", "{}", kAllAps, 7},
                    DispatchCase{"StartupThisAP, legacy", kLegacy, kThisAp, 1},
                    DispatchCase{"StartupAllAPs, legacy", kLegacy, kAllAps, 7}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return std::to_string(info.index); });

// With more than 21 processors region 7 runs past the 88-byte list: the bytes beyond it are zeros.
TEST(HandOffScenario, MoreThanTwentyOneProcessorsGiveAMicrocodeListRegionPaddedWithZeros) {
  HandOffRun run(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                              "threads_per_core": 2}},
                     "platform": {"protocol": {"processor_counts": [4, 8, 1, 2]},
                                  "platform_cpu_info": {"fields": {"LogicalCount": 16,
                                                                   "CoreCount": 8}}}})");
  ExpectBootGoesOn(run, "64 processors");
  const json& view = run.smm()["smram_view"];
  ASSERT_FALSE(view.is_null());
  EXPECT_EQ(view["regions"][7]["size"], (64 + 1) * 4u);
  EXPECT_EQ(view["regions"][7]["zeros_past_list"], true);
  EXPECT_EQ(view["matches_s3_area"], true) << view["regions"].dump();
  EXPECT_EQ(run.handoff()["ap_park_count"], 63u);
}

// An AP that never answers, or one still running an abandoned procedure, does not stop the
// hand-off: the others are parked and it is reported as it stands.
TEST(HandOffScenario, ApsThatNeverAnswerDoNotHangTheHandOff) {
  HandOffRun run(R"({"machine": {"ap_faults": [{"processor": 5, "stops_in_startup": true}]}})",
                 {R"({"do": "startup_this_ap", "cpu": 2, "procedure": "never_return",
                      "timeout_us": 1000})",
                  kTrigger});
  EXPECT_TRUE(run.report["problems"].empty()) << run.report["problems"].dump();
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 3);
  for (const json& ap : run.handoff()["aps"]) {
    const uint64_t k = ap["processor"];
    const char* expected = k == 2   ? "still running a procedure"
                           : k == 5 ? "inside the start-up code, never reaching its procedure"
                                    : "halted after recording its presence (BistCollect)";
    EXPECT_EQ(ap["how"], expected) << ap.dump();
  }
  EXPECT_EQ(run.smm()["smram_view"]["matches_s3_area"], true);
}

} // namespace

namespace {

// A switch before the hand-off leaves the old BSP an AP that parks like the others. A switch after
// it wakes the target through the parking page; the old BSP returns into the target's procedure
// runner there and halts at the end of that code in 64-bit mode, which the report shows.
TEST(HandOffScenario, TheReportShowsWhereTheOldBspHaltsAfterABspSwitch) {
  const char* kSwitch = R"({"do": "switch_bsp", "cpu": 1})";
  {
    HandOffRun before("{}", {kSwitch, kTrigger});
    ExpectBootGoesOn(before, "switch before the hand-off");
    EXPECT_EQ(before.handoff()["aps"][0]["processor"], 0);
    ExpectEveryApParkedInRealMode(before);
  }
  HandOffRun after("{}", {kTrigger, kSwitch});
  ExpectBootGoesOn(after, "switch after the hand-off");
  ASSERT_FALSE(after.handoff()["aps"].empty());
  const json& old_bsp = after.handoff()["aps"][0];
  EXPECT_EQ(old_bsp["processor"], 0);
  EXPECT_EQ(old_bsp["mode"], "64-bit mode");
  EXPECT_EQ(old_bsp["interrupt_flag"], false);
  EXPECT_EQ(old_bsp["last_startup_page"], after.parking());
  EXPECT_EQ(old_bsp["how"], "halted after the BSP switch to processor 1: it returned into "
                            "processor 1's procedure runner and halted at the end of its start-up "
                            "code");
  for (const json& ap : after.handoff()["aps"]) {
    EXPECT_NE(ap["processor"], 1) << "processor 1 is the BSP";
  }
}

} // namespace
