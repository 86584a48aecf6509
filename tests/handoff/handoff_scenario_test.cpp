// The OS hand-off end to end, through scenarios and the report: where the APs are parked and how
// each one halts, the SMRAM view of what the SMM side received, a second trigger, every SMM-side
// failure leaving the boot going, the MP services through the parking buffer, machines of one
// and of many processors, and APs that never answer.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/smm_model.h"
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
  // The session is kept after the run so that tests can ask the machine for its processor count,
  // or build a second report from the same state.
  std::unique_ptr<sim::Session> session;
  json report;

  // The actions are set after the merge, so an "actions" member in the overrides would be
  // discarded. The report is a snapshot taken once the last action has run; later changes to the
  // session or the driver's data do not appear in it.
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
  // These accessors read a const json, where operator[] requires the key to exist. They suit
  // reports that have a hand-off section and do not test for one.
  const json& handoff() const { return report["handoff"]; }
  const json& smm() const { return report["handoff"]["smm"]; }
  uint64_t parking() const { return handoff()["parking"]["address"].get<uint64_t>(); }
};

// Requires success from the driver entry and from each action, and an empty problem list. A
// scenario in which an action is meant to fail or time out has to make its own checks.
void ExpectBootGoesOn(const HandOffRun& run, const char* what) {
  EXPECT_EQ(run.report["entry_status"], 0u) << what;
  EXPECT_TRUE(run.report["problems"].empty()) << what << ": " << run.report["problems"].dump();
  for (const json& action : run.report["actions"]) {
    EXPECT_EQ(action["status"], 0u) << what << ": " << action.dump();
  }
}

// Every AP halted in real mode, interrupts off, in the parking page.
void ExpectEveryApParkedInRealMode(const HandOffRun& run) {
  // Without this check an empty list would pass the loop unnoticed. The assertion leaves only this
  // helper, not the test that called it, so the caller's later checks still run.
  ASSERT_FALSE(run.handoff()["aps"].empty());
  for (const json& ap : run.handoff()["aps"]) {
    EXPECT_EQ(ap["how"], "halted after recording its presence (BistCollect)") << ap.dump();
    EXPECT_EQ(ap["mode"], "real mode") << ap.dump();
    EXPECT_EQ(ap["interrupt_flag"], false) << ap.dump();
    // The start-up page is reported as a byte address, so it compares directly with the parking
    // address.
    EXPECT_EQ(ap["last_startup_page"], run.parking()) << ap.dump();
  }
}

// Returns a bool so that each caller can add its own case name and dump. The text must match
// exactly, so an allocation that starts elsewhere or has another page count fails.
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
  // The boot processor is running the hand-off and is not parked, hence one less than the
  // processor count.
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 1);
  EXPECT_EQ(run.parking() % 4096, 0u);
  // The last byte of the second page must lie below 640 KiB. The highest start that passes is
  // 0x9E000, since 0x9E000 + 0x2000 - 1 = 0x9FFFF.
  EXPECT_LE(run.parking() + 2 * 4096 - 1, 0x9FFFFu);
  EXPECT_TRUE(ParkedInTwoReservedPages(run)) << run.handoff()["parking"].dump();
  ExpectEveryApParkedInRealMode(run);
  EXPECT_TRUE(run.handoff()["copy_legacy_region"].empty());
}

// The area starts at segment * 16 and is kib * 1024 bytes long. Segment 0x9B80 with 2 KiB covers
// 0x9B800 up to 0x9C000, so the next page boundary is its end.
struct EbdaCase {
  const char* what;
  uint16_t segment;
  uint8_t kib;
  uint64_t parking; // 0: the two reserved pages instead
  const char* more; // further scenario members
};

// Legacy BIOS support with an extended BIOS data area at this segment, of this size.
json LegacyBiosWithEbda(uint16_t segment, uint8_t kib) {
  return {{"present", true}, {"ebda_segment", segment}, {"ebda_kib", kib}};
}

class HandOffEbda : public testing::TestWithParam<EbdaCase> {};

TEST_P(HandOffEbda, TheParkingPageFollowsTheAreaOnlyWhenItIsAWholeFreePageBelow640KiB) {
  const EbdaCase& c = GetParam();
  json overrides = {{"firmware", {{"legacy_bios", LegacyBiosWithEbda(c.segment, c.kib)}}}};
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

// With 3 KiB the area ends at 0x9C400, which rounds up to 0x9D000. Segment 0x9F80 with 4 KiB ends
// at 0xA0800, already past 640 KiB. Segment 0x8F00 ends at 0x90000, just where the SMRAM of that
// case begins, and 0x7F00 ends at 0x80000, where its low memory stops. Tests are named by index
// because the descriptions contain spaces, which test names may not.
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
  // The protocol's processor counts are overridden together with the topology so that both
  // describe a single processor.
  HandOffRun run(R"({"machine": {"topology": {"packages": 1, "cores_per_package": 1,
                                              "threads_per_core": 1}},
                     "platform": {"protocol": {"processor_counts": [1, 1, 1, 1]}}})");
  ExpectBootGoesOn(run, "one processor");
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
  EXPECT_EQ(run.handoff()["ap_park_count"], 0u);
  EXPECT_TRUE(run.handoff()["aps"].empty());
  // A null view means nothing reached SMRAM. Stopping here keeps the next line from indexing a
  // null value.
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
  // A descriptor limit is the offset of the table's last byte, so the size is one more: 0x47 gives
  // 0x48.
  const uint64_t gdt = s3["gdt_descriptor"]["limit"].get<uint64_t>() + 1;
  const uint64_t idt = s3["idt_descriptor"]["limit"].get<uint64_t>() + 1;
  // The offsets below hold only for these two table sizes, so a different size stops the test here
  // and does not show up as a row of wrong offsets.
  ASSERT_EQ(gdt, 0x48u);
  ASSERT_EQ(idt, 0x1000u);
  // A descriptor takes 10 bytes, a 16-bit limit and a 64-bit base. Hence 216 + 10 = 226 for the
  // GDT, 226 + 72 = 298 for the next descriptor, 298 + 10 = 308 for the IDT and 308 + 4096 = 4404
  // after it.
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
  // The value 2 is boot-service access alone: the variable is neither kept across a reset nor
  // visible at run time.
  EXPECT_EQ(run.smm()["variable"]["attributes"], 2u);
  EXPECT_EQ(run.smm()["variable"]["buffer_size"], view["size"]);
}

// The view compares: an MTRR table changed after the hand-off no longer matches what SMRAM holds.
TEST(HandOffScenario, TheSmramViewShowsAnS3AreaThatChangedAfterTheCopy) {
  HandOffRun run("{}");
  ASSERT_NE(S3CpuData, nullptr);
  // Exclusive-or with 0xFF changes the entry whatever it holds, so the mismatch does not depend on
  // the table's contents.
  S3CpuData->MpData.S3MtrrTable[8] ^= 0xFF;
  // The report has to be built again, since run.report was taken before the change.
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
  // HandOffRun is not used because the patch paths are composed at run time. The sequence is the
  // same: load, boot, run the actions, then report.
  document["actions"] = json::array({json::parse(kTrigger)});
  sim::Session session(sim::LoadScenario(document));
  session.Boot();
  session.RunActions();
  const json view = sim::BuildReport(session)["handoff"]["smm"]["smram_view"];
  ASSERT_FALSE(view.is_null());
  ASSERT_FALSE(view["microcode_patches"].empty());
  EXPECT_EQ(view["regions"][8]["matches"], true) << view["microcode_patches"].dump();
  // The first patch in the view is expected to be the first file listed, whose revision is 0x31.
  EXPECT_EQ(view["microcode_patches"][0]["revision"], 0x31u);
  EXPECT_EQ(view["matches_s3_area"], true);
}

size_t IpiEvents(const json& report) {
  size_t ipis = 0;
  for (const json& event : report["events"]) {
    // The comparison adds 1 for an IPI event and 0 for any other kind.
    ipis += event["kind"] == "ipi";
  }
  return ipis;
}

TEST(HandOffScenario, ASecondTriggerInstallationDoesNothing) {
  json once;
  {
    // The inner scope destroys the first session before the second is created. Only the copied
    // report outlives it.
    HandOffRun run("{}");
    once = run.report;
  }
  HandOffRun twice("{}", {kTrigger, kTrigger});
  ExpectBootGoesOn(twice, "twice");
  // Both installations are counted, so the equal figures below show that the second one had no
  // effect, not that it never took place.
  EXPECT_EQ(twice.handoff()["trigger_installations"], 2u);
  EXPECT_EQ(twice.handoff()["ap_park_count"], once["handoff"]["ap_park_count"]);
  EXPECT_EQ(twice.smm()["smis"].size(), 1u);
  EXPECT_EQ(twice.smm()["pool_calls"].size(), 1u);
  EXPECT_EQ(twice.smm()["access_calls"], once["handoff"]["smm"]["access_calls"]);
  // An equal number of IPIs means the second trigger did not start or signal the APs again.
  EXPECT_EQ(IpiEvents(twice.report), IpiEvents(once));
}

struct SmmFailure {
  const char* what;
  const char* overrides;
  uint32_t error;    // the error code the driver sends
  uint32_t instance; // and its instance
  size_t pool_calls; // SmmAllocatePool calls made
  bool smram_pool_given_back;
};

class HandOffSmmFailure : public testing::TestWithParam<SmmFailure> {};

// The buffer's size T in the default machine, from a hand-off that succeeded.
uint64_t DefaultBufferSize() {
  static const uint64_t size = [] {
    HandOffRun run("{}");
    return run.smm()["variable"]["buffer_size"].get<uint64_t>();
  }();
  return size;
}

bool LivePoolOfSize(const sim::Firmware& firmware, uint64_t size) {
  for (const sim::Allocation& allocation : firmware.allocations) {
    if (allocation.pool && !allocation.freed && allocation.size == size) {
      return true;
    }
  }
  return false;
}

// Whatever fails on the SMM side is reported with the code of the step, no SMI is raised, what
// the steps before took is given back, and the hand-off is not marked done; the APs are parked
// all the same, a later MP services call works, and the simulator finds nothing wrong.
TEST_P(HandOffSmmFailure, IsReportedRaisesNoSmiAndGivesBackWhatItTook) {
  const SmmFailure& c = GetParam();
  const uint64_t buffer_size = DefaultBufferSize();
  HandOffRun run(c.overrides,
                 {kTrigger, R"({"do": "startup_this_ap", "cpu": 1, "procedure": "record"})"});
  ExpectBootGoesOn(run, c.what);
  EXPECT_EQ(run.report["actions"][1]["ran_on"], json::array({1})) << c.what;
  EXPECT_EQ(run.handoff()["hand_off_done"], false) << c.what;
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 1);
  const std::vector<test::StatusCodeEntry> errors = test::ErrorCodes(run.session->firmware());
  EXPECT_EQ(errors, std::vector<test::StatusCodeEntry>({{0x80000002u, c.error, c.instance}}))
      << c.what;
  EXPECT_TRUE(run.smm()["smis"].empty()) << c.what << ": " << run.smm()["smis"].dump();
  EXPECT_TRUE(run.smm()["variable"].is_null()) << c.what;
  EXPECT_EQ(run.smm()["pool_calls"].size(), c.pool_calls) << c.what;
  const json& pool = run.smm()["pool_calls"];
  EXPECT_EQ(run.smm()["pool_frees"].size(), c.smram_pool_given_back ? 1u : 0u) << c.what;
  if (c.smram_pool_given_back && !pool.empty() && !run.smm()["pool_frees"].empty()) {
    EXPECT_EQ(run.smm()["pool_frees"][0]["address"], pool[0]["address"]) << c.what;
    EXPECT_EQ(run.smm()["pool_frees"][0]["status"], 0u) << c.what;
  }
  EXPECT_FALSE(LivePoolOfSize(run.session->firmware(), buffer_size))
      << c.what << ": the hand-off buffer was kept";
  for (const json& region : run.smm()["smram"]) {
    EXPECT_EQ(region["open"], false) << c.what << ": SMRAM left open";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, HandOffSmmFailure,
    testing::Values(SmmFailure{"no SMM access protocol",
                               R"({"firmware": {"absent_protocols": ["smm_access"]}})", 0x00011030,
                               1, 0, false},
                    SmmFailure{"no SMM control protocol",
                               R"({"firmware": {"absent_protocols": ["smm_control"]}})", 0x00011030,
                               3, 0, false},
                    SmmFailure{"no SMM base protocol", R"({"firmware": {"smm_base": "never"}})",
                               0x00011030, 2, 0, false},
                    SmmFailure{"SmmAllocatePool failing",
                               R"({"firmware": {"smm": {"allocate_pool": "fails"}}})", 0x00011034,
                               0, 1, false},
                    SmmFailure{"no SMRAM at all", R"({"firmware": {"smm": {"smram": []}}})",
                               0x00011034, 0, 1, false},
                    SmmFailure{"SmramCpuNvs not written",
                               R"({"firmware": {"fail_set_variable": ["SmramCpuNvs"]}})",
                               0x00011036, 0, 1, true}),
    [](const testing::TestParamInfo<SmmFailure>& info) { return std::to_string(info.index); });

// The runs member is the number of APs on which the procedure must have run.
struct DispatchCase {
  const char* what;
  const char* overrides;
  const char* action;
  size_t runs;
};

class HandOffDispatch : public testing::TestWithParam<DispatchCase> {};

// After the hand-off the MP services still run the procedure on the APs, with and without legacy
// BIOS support, and every AP ends parked again: halted in real mode in the parking page.
TEST_P(HandOffDispatch, RunsTheProcedureAndParksTheApsAgain) {
  const DispatchCase& c = GetParam();
  HandOffRun run(c.overrides, {kTrigger, c.action});
  ExpectBootGoesOn(run, c.what);
  EXPECT_EQ(run.report["actions"][1]["ran_on"].size(), c.runs) << c.what;
  ExpectEveryApParkedInRealMode(run);
  EXPECT_TRUE(test::ErrorCodes(run.session->firmware()).empty()) << c.what;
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
  // Four packages of eight cores with two threads make 64 processors. The per-package figures
  // follow from the same layout: 8 cores and 8 * 2 = 16 logical processors.
  HandOffRun run(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                              "threads_per_core": 2}},
                     "platform": {"protocol": {"processor_counts": [4, 8, 1, 2]},
                                  "platform_cpu_info": {"fields": {"LogicalCount": 16,
                                                                   "CoreCount": 8}}}})");
  ExpectBootGoesOn(run, "64 processors");
  const json& view = run.smm()["smram_view"];
  ASSERT_FALSE(view.is_null());
  // The region has one 4-byte entry more than there are processors, here 65 * 4 = 260 bytes. The
  // list's 88 bytes hold 22 entries, enough for 21 processors.
  EXPECT_EQ(view["regions"][7]["size"], (64 + 1) * 4u);
  EXPECT_EQ(view["regions"][7]["zeros_past_list"], true);
  EXPECT_EQ(view["matches_s3_area"], true) << view["regions"].dump();
  EXPECT_EQ(run.handoff()["ap_park_count"], 63u);
}

// An AP still running an abandoned procedure, or one stuck in the start-up code, does not stop
// the hand-off: after the bounded wait it is parked with the others, the busy one reported.
TEST(HandOffScenario, BusyAndStuckApsAreParkedWithTheOthers) {
  HandOffRun run(R"({"machine": {"ap_faults": [{"processor": 5, "stops_in_startup": true}]}})",
                 {R"({"do": "startup_this_ap", "cpu": 2, "procedure": "never_return",
                      "timeout_us": 1000})",
                  kTrigger});
  EXPECT_TRUE(run.report["problems"].empty()) << run.report["problems"].dump();
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
  // Processor 5 stops again in the start-up code of the ParkAp wake-up, and halts in real mode at
  // the second.
  EXPECT_EQ(run.handoff()["ap_park_count"], run.session->machine().processor_count() - 2);
  ExpectEveryApParkedInRealMode(run);
  const std::vector<test::StatusCodeEntry> errors = test::ErrorCodes(run.session->firmware());
  EXPECT_NE(
      std::find(errors.begin(), errors.end(), test::StatusCodeEntry{0x80000002u, 0x00010001u, 2u}),
      errors.end());
  EXPECT_EQ(run.smm()["smram_view"]["matches_s3_area"], true);
}

} // namespace

namespace {

size_t CodesOf(const HandOffRun& run, uint32_t value) {
  size_t found = 0;
  for (const json& code : run.report["status_codes"]) {
    found += code["value"] == value ? 1 : 0;
  }
  return found;
}

// SMRAM is open to code outside SMM only while SmmAllocatePool runs: not while the buffer is
// built, nor during the SMI; only the region that was closed and not locked is opened, and it is
// closed again.
TEST(HandOffSmram, IsOpenOnlyAroundTheSmramPoolCall) {
  HandOffRun run("{}");
  ASSERT_EQ(run.smm()["pool_calls"].size(), 1u);
  EXPECT_EQ(run.smm()["pool_calls"][0]["open_regions"], json::array({0}));
  ASSERT_EQ(run.smm()["smis"].size(), 1u);
  EXPECT_EQ(run.smm()["smis"][0]["open_regions"], json::array());
  EXPECT_EQ(run.smm()["smis"][0]["copied"], true);
  json calls = json::array();
  for (const json& call : run.smm()["access_calls"]) {
    calls.push_back({call["member"], call["index"], call["status"]});
  }
  EXPECT_EQ(calls, json::parse(R"([["open", 0, 0], ["close", 0, 0]])"));
}

struct LockedCase {
  const char* what;
  const char* smram;
  json opened; // the regions the driver opens and closes
};

class HandOffSmramLocked : public testing::TestWithParam<LockedCase> {};

// A locked region is never touched; with every region locked the hand-off still arrives.
TEST_P(HandOffSmramLocked, LeavesLockedRegionsAlone) {
  const LockedCase& c = GetParam();
  HandOffRun run(std::string(R"({"firmware": {"smm": {"smram": )") + c.smram + "}}}");
  ExpectBootGoesOn(run, c.what);
  json touched = json::array();
  for (const json& call : run.smm()["access_calls"]) {
    touched.push_back(call["index"]);
  }
  json expected = json::array();
  for (const json& index : c.opened) {
    expected.push_back(index);
    expected.push_back(index);
  }
  EXPECT_EQ(touched, expected) << c.what;
  ASSERT_EQ(run.smm()["smis"].size(), 1u) << c.what;
  EXPECT_EQ(run.smm()["smis"][0]["copied"], true) << run.smm()["smis"].dump();
  EXPECT_EQ(run.handoff()["hand_off_done"], true) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Maps, HandOffSmramLocked,
    testing::Values(
        LockedCase{
            "the first of two locked",
            R"([{"base": "0x90000", "size": "0x10000", "locked": true}, {"size": "0x800000"}])",
            json::array({1})},
        LockedCase{"every region locked",
                   R"([{"base": "0x90000", "size": "0x10000", "locked": true},
                       {"size": "0x800000", "locked": true}])",
                   json::array()}),
    [](const testing::TestParamInfo<LockedCase>& info) { return std::to_string(info.index); });

// A region that was open before the hand-off is left open: the driver closes only what it opened.
TEST(HandOffSmram, ARegionOpenBeforeStaysOpen) {
  json document = json::parse(R"({"firmware": {"smm_base": "before"}})");
  document["actions"] = json::array({json::parse(kTrigger)});
  sim::Session session(sim::LoadScenario(document));
  session.Boot();
  ASSERT_EQ(session.firmware().smm().Open(0), EFI_SUCCESS);
  session.RunActions();
  const json smm = sim::BuildReport(session)["handoff"]["smm"];
  EXPECT_EQ(smm["access_calls"].size(), 1u) << smm["access_calls"].dump();
  EXPECT_EQ(smm["smram"][0]["open"], true);
  ASSERT_EQ(smm["smis"].size(), 1u);
  EXPECT_EQ(smm["smis"][0]["copied"], true);
  session.firmware().smm().Close(0);
}

// After the SMI the boot-time buffer holds zeros; SMRAM keeps the copy.
TEST(HandOffSmram, TheBootTimeBufferIsClearedAfterTheSmi) {
  HandOffRun run("{}");
  const uint64_t buffer = run.smm()["variable"]["buffer_address"];
  const uint64_t size = run.smm()["variable"]["buffer_size"];
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), std::vector<uint8_t>(size, 0));
  EXPECT_EQ(run.smm()["smram_view"]["matches_s3_area"], true);
}

// With the parking reservation refused, the SMRAM hand-off still runs, the failure is reported
// and the hand-off is not marked done; the next trigger parks the APs and leaves SMRAM as it was.
TEST(HandOffParking, AFailedParkingIsReportedAndTriedAgainWithoutTheSmramPart) {
  uint64_t before_trigger = 0;
  {
    HandOffRun count("{}", {});
    before_trigger = count.session->firmware().memory().allocation_count();
  }
  {
    HandOffRun run(R"({"firmware": {"fail_allocation": )" + std::to_string(before_trigger + 1) +
                       "}}",
                   {kTrigger});
    EXPECT_EQ(run.handoff()["hand_off_done"], false);
    EXPECT_EQ(run.handoff()["ap_park_count"], 0u);
    EXPECT_EQ(CodesOf(run, 0x00011038), 1u) << run.report["status_codes"].dump();
    ASSERT_EQ(run.smm()["smis"].size(), 1u);
    EXPECT_EQ(run.smm()["smis"][0]["copied"], true);
  }

  HandOffRun again(R"({"firmware": {"fail_allocation": )" + std::to_string(before_trigger + 1) +
                       "}}",
                   {kTrigger, kTrigger});
  EXPECT_EQ(again.handoff()["hand_off_done"], true);
  EXPECT_EQ(again.handoff()["ap_park_count"], again.session->machine().processor_count() - 1);
  EXPECT_EQ(again.smm()["smis"].size(), 1u) << "the SMRAM part ran again";
  ExpectEveryApParkedInRealMode(again);
}

struct EbdaEdge {
  const char* what;
  uint16_t segment;
  uint8_t kib;
};

class HandOffEbdaEdge : public testing::TestWithParam<EbdaEdge> {};

// An area of size 0, or one at segment 0, has no page after it to use: the parking page is
// neither the area's own base nor page 0, and nothing is reserved at either.
TEST_P(HandOffEbdaEdge, NeverParksOnTheAreaOrOnPageZero) {
  const EbdaEdge& c = GetParam();
  json overrides = {{"firmware", {{"legacy_bios", LegacyBiosWithEbda(c.segment, c.kib)}}}};
  HandOffRun run(overrides.dump());
  ExpectBootGoesOn(run, c.what);
  const uint64_t base = uint64_t(c.segment) * 16;
  EXPECT_NE(run.parking(), base) << c.what;
  EXPECT_NE(run.parking(), 0u) << c.what;
  EXPECT_TRUE(ParkedInTwoReservedPages(run)) << c.what << ": " << run.handoff()["parking"].dump();
  for (const sim::Allocation& allocation : run.session->firmware().allocations) {
    EXPECT_FALSE(!allocation.pool && (allocation.address == base || allocation.address == 0))
        << c.what << ": pages reserved at " << allocation.address;
  }
  ExpectEveryApParkedInRealMode(run);
}

INSTANTIATE_TEST_SUITE_P(Areas, HandOffEbdaEdge,
                         testing::Values(EbdaEdge{"size 0 on a page boundary", 0x9000, 0},
                                         EbdaEdge{"segment 0, size 0", 0, 0}),
                         [](const testing::TestParamInfo<EbdaEdge>& info) {
                           return std::to_string(info.index);
                         });

struct BaseMemoryCase {
  const char* what;
  uint16_t segment;
  uint8_t kib;
  int base_memory_kib; // at power-on; -1: the area's base
  bool lowered;        // the word ends at the parking page's start
};

class HandOffBaseMemory : public testing::TestWithParam<BaseMemoryCase> {};

// With legacy BIOS support the parking page never lies inside the base memory the BIOS data
// area's word at 0x413 reports to a real-mode loader: a page after the area lies above the word
// already, and a page below it lowers the word to the page's start.
TEST_P(HandOffBaseMemory, TheParkingPageIsOutsideTheReportedBaseMemory) {
  const BaseMemoryCase& c = GetParam();
  json legacy = LegacyBiosWithEbda(c.segment, c.kib);
  if (c.base_memory_kib >= 0) {
    legacy["base_memory_kib"] = c.base_memory_kib;
  }
  HandOffRun run(json({{"firmware", {{"legacy_bios", legacy}}}}).dump());
  ExpectBootGoesOn(run, c.what);
  const json& ebda = run.handoff()["ebda"];
  const uint64_t at_power_on = ebda["base_memory_kib_at_power_on"];
  const uint64_t now = ebda["base_memory_kib"];
  EXPECT_LE(now * 1024, run.parking()) << c.what;
  EXPECT_EQ(now, c.lowered ? run.parking() / 1024 : at_power_on) << c.what;
  EXPECT_EQ(c.lowered, run.parking() < at_power_on * 1024) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Words, HandOffBaseMemory,
    testing::Values(BaseMemoryCase{"a page after the area, above the word", 0x9B80, 2, -1, false},
                    BaseMemoryCase{"no page after the area: the reserved page below it", 0x9F80, 2,
                                   -1, true},
                    BaseMemoryCase{"a word claiming all 640 KiB", 0x9B80, 2, 640, true}),
    [](const testing::TestParamInfo<BaseMemoryCase>& info) { return std::to_string(info.index); });

} // namespace

namespace {

// SmramCpuNvs's 24 bytes as write_variable's hex.
std::string NvsHex(uint64_t destination, uint64_t buffer, uint64_t size) {
  std::string hex;
  for (uint64_t value : {destination, buffer, size}) {
    for (int byte = 0; byte < 8; byte++) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", unsigned((value >> (8 * byte)) & 0xFF));
      hex += pair;
    }
  }
  return hex;
}

std::string WriteNvs(const std::string& hex) {
  return R"({"do": "write_variable", "name": "SmramCpuNvs",
             "guid": "429501D9-E447-40F4-867B-75C93A1DB54E", "attributes": 2, "data": ")" +
         hex + R"("})";
}

const char* kRaiseSmi = R"({"do": "raise_smi", "data": 129, "command": 85})";

// Other code replaying the hand-off SMI, or forging SmramCpuNvs before or after the driver, gets
// nothing into SMRAM: the SMM side refuses each and what the driver handed off stays as it was.
TEST(HandOffSmmSide, RefusesReplayedAndForgedHandOffs) {
  uint64_t smram_base = 0;
  uint64_t buffer_size = 0;
  {
    HandOffRun first("{}");
    smram_base = first.smm()["smram"][0]["base"];
    buffer_size = first.smm()["variable"]["buffer_size"];
  }
  const uint64_t forged_buffer = 0x200000;
  HandOffRun run("{}",
                 {WriteNvs(NvsHex(smram_base, forged_buffer, buffer_size)), kRaiseSmi, kTrigger,
                  kRaiseSmi, WriteNvs(NvsHex(smram_base + 0x10000, forged_buffer, buffer_size)),
                  kRaiseSmi});
  EXPECT_TRUE(run.report["problems"].empty()) << run.report["problems"].dump();
  const json& smis = run.smm()["smis"];
  ASSERT_EQ(smis.size(), 4u) << smis.dump();
  EXPECT_NE(smis[0]["verdict"].get<std::string>().find("is not the page-aligned start of a block"),
            std::string::npos)
      << smis[0].dump();
  EXPECT_EQ(smis[1]["verdict"], "copied");
  for (size_t later : {2, 3}) {
    EXPECT_NE(smis[later]["verdict"].get<std::string>().find("taken already"), std::string::npos)
        << smis[later].dump();
  }
  for (const json& smi : smis) {
    EXPECT_EQ(smi["hand_off"], true) << smi.dump();
  }
  EXPECT_EQ(run.report["actions"][0]["status"], 0u) << "write_variable";
  EXPECT_EQ(run.report["actions"][1]["status"], 0u) << "raise_smi: Trigger itself succeeds";
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
  EXPECT_EQ(run.smm()["smram_view"]["matches_s3_area"], true);
}

TEST(HandOffSmmSide, ActionsRefuseValuesTheyCannotUse) {
  const char* bad[] = {
      R"({"do": "write_variable", "name": "", "guid": "429501D9-E447-40F4-867B-75C93A1DB54E"})",
      R"({"do": "write_variable", "name": "X", "guid": "not a guid"})",
      R"({"do": "write_variable", "name": "X", "guid": "429501D9-E447-40F4-867B-75C93A1DB54E",
          "data": "abc"})",
      R"({"do": "raise_smi", "data": 256})",
  };
  for (const char* action : bad) {
    EXPECT_THROW(HandOffRun("{}", {action}), sim::ScenarioError) << action;
  }
}

} // namespace

namespace {

// A StartupAllAPs that timed out and goes on in the background is ended before the parking: its
// caller's event is signalled, and its timer wakes no AP into boot-time memory afterwards.
TEST(HandOffPendingRequests, AreEndedBeforeTheParkingAndWakeNoApAfterIt) {
  HandOffRun run("{}", {R"({"do": "startup_all_aps", "procedure": "record", "duration_us": 2000,
                            "single_thread": true, "timeout_us": 4000, "wait_event": true})",
                        kTrigger, R"({"do": "advance_clock", "us": 50000})"});
  EXPECT_TRUE(run.report["problems"].empty()) << run.report["problems"].dump();
  EXPECT_EQ(run.report["actions"][0]["status_name"], "EFI_TIMEOUT");
  EXPECT_EQ(run.report["actions"][0]["wait_event"]["signalled"], true)
      << run.report["actions"][0].dump();
  EXPECT_LT(run.report["actions"][0]["ran_on"].size(), 7u)
      << "the request went on in the background";
  ExpectEveryApParkedInRealMode(run);
  EXPECT_EQ(run.handoff()["hand_off_done"], true);
}

// On 64 processors a StartupAllAPs after the hand-off runs on all 63 APs and leaves each parked.
TEST(HandOffPendingRequests, AStartupAllApsAfterTheHandOffLeavesEveryApParked) {
  HandOffRun run(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                              "threads_per_core": 2}},
                     "platform": {"protocol": {"processor_counts": [4, 8, 1, 2]},
                                  "platform_cpu_info": {"fields": {"LogicalCount": 16,
                                                                   "CoreCount": 8}}}})",
                 {kTrigger, R"({"do": "startup_all_aps", "procedure": "record"})"});
  ExpectBootGoesOn(run, "64 processors");
  EXPECT_EQ(run.report["actions"][1]["ran_on"].size(), 63u);
  EXPECT_EQ(run.handoff()["aps"].size(), 63u);
  ExpectEveryApParkedInRealMode(run);
}

} // namespace

namespace {

// A BSP switch after the hand-off leaves the old BSP parked with the other APs.
TEST(HandOffPendingRequests, ASwitchBspAfterTheHandOffParksTheOldBsp) {
  HandOffRun run("{}", {kTrigger, R"({"do": "switch_bsp", "cpu": 3})"});
  ExpectBootGoesOn(run, "switch after the hand-off");
  ASSERT_EQ(run.session->machine().bsp(), 3u);
  ExpectEveryApParkedInRealMode(run);
  EXPECT_TRUE(test::ErrorCodes(run.session->firmware()).empty());
}

} // namespace

namespace {

// A switch before the hand-off leaves the old BSP an AP that parks like the others. A switch after
// it wakes the target through the boot-time buffer and parks the old BSP once the role has moved:
// the report shows it halted in the parking page in real mode, as every AP, and never the new BSP.
TEST(HandOffScenario, TheReportShowsWhereTheOldBspHaltsAfterABspSwitch) {
  const char* kSwitch = R"({"do": "switch_bsp", "cpu": 1})";
  for (bool switch_first : {true, false}) {
    SCOPED_TRACE(switch_first ? "switch before the hand-off" : "switch after the hand-off");
    HandOffRun run("{}", switch_first ? std::vector<std::string>{kSwitch, kTrigger}
                                      : std::vector<std::string>{kTrigger, kSwitch});
    ExpectBootGoesOn(run,
                     switch_first ? "switch before the hand-off" : "switch after the hand-off");
    ASSERT_FALSE(run.handoff()["aps"].empty());
    EXPECT_EQ(run.handoff()["aps"][0]["processor"], 0);
    ExpectEveryApParkedInRealMode(run);
    for (const json& ap : run.handoff()["aps"]) {
      EXPECT_NE(ap["processor"], 1) << "processor 1 is the BSP";
    }
  }
}

} // namespace
