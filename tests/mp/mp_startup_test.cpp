// The MP start-up as a boot runs it: every processor counted, numbered by initial APIC ID, started
// and described; the BIST HOB, the interrupt state, and what the start-up does with processors
// that answer late, never finish, lie beyond the data model's limits, or with a second
// installation of the memory test protocol.
#include <gtest/gtest.h>

#include "driver/records/subclass_records.h"

#include <algorithm>
#include <cstring>

#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"
#include "sim/machine/local_apic.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

using nlohmann::json;

struct Booted {
  explicit Booted(const std::string& overrides) : Booted(test::ScenarioWith(overrides)) {}
  explicit Booted(const sim::Scenario& scenario) : session(scenario) {
    EXPECT_EQ(session.Boot(), EFI_SUCCESS);
    report = sim::BuildReport(session);
  }
  std::vector<std::string> hazards() { return session.machine().hazards(); }
  std::vector<test::StatusCodeEntry> errors() { return test::ErrorCodes(session.firmware()); }
  sim::Session session;
  json report;
};

std::vector<uint32_t> ApicIds(const json& mp) {
  std::vector<uint32_t> ids;
  for (const json& cpu : mp["processors"]) {
    ids.push_back(cpu["apic_id"]);
  }
  return ids;
}

std::vector<uint32_t> States(const json& mp) {
  std::vector<uint32_t> states;
  for (const json& cpu : mp["processors"]) {
    states.push_back(cpu["state"]);
  }
  return states;
}

TEST(MpStartup, DefaultMachineEndsWithEveryProcessorStartedDescribedAndGivenTheBspsMtrrs) {
  Booted boot("{}");
  const json& mp = boot.report["mp"];
  EXPECT_EQ(mp["number_of_cpus"], 8);
  EXPECT_EQ(mp["maximum_number_of_cpus"], 8);
  EXPECT_EQ(mp["enabled_cpus"], 8);
  EXPECT_EQ(mp["bsp_number"], 0);
  sim::Machine& machine = boot.session.machine();
  for (size_t k = 0; k < 8; ++k) {
    const json& cpu = mp["processors"][k];
    const sim::Processor& processor = machine.processor(k);
    EXPECT_EQ(cpu["number"], k);
    EXPECT_EQ(cpu["apic_id"], processor.apic_id()) << k;
    EXPECT_EQ(cpu["state_name"], "idle") << k;
    EXPECT_EQ(cpu["location"]["package"], processor.package()) << k;
    EXPECT_EQ(cpu["location"]["core"], (k / 2) % 2) << k;
    EXPECT_EQ(cpu["location"]["thread"], k % 2) << k;
    EXPECT_EQ(cpu["secondary_thread"], k % 2 == 1) << k;
    // Each processor identified itself: its own APIC ID and the rate it measured on its own.
    const json& described = boot.report["processors"][k];
    EXPECT_EQ(described["apic_id"], processor.apic_id()) << k;
    EXPECT_EQ(described["core_frequency_mhz"], 2400) << k;
    EXPECT_EQ(described["microcode_revision"], 0x2A) << k;
    json mtrrs = boot.report["mtrrs"][k], bsp = boot.report["mtrrs"][0];
    mtrrs.erase("processor");
    bsp.erase("processor");
    EXPECT_EQ(mtrrs, bsp) << k;
  }
  for (size_t k = 1; k < 8; ++k) {
    EXPECT_EQ(mp["processors"][k]["microcode_status_name"], "EFI_NOT_FOUND") << k;
    EXPECT_EQ(mp["processors"][k]["microcode_revision"], 0x2A) << k;
  }
  EXPECT_TRUE(boot.errors().empty());
  EXPECT_TRUE(boot.hazards().empty());
  VOID* installed = nullptr;
  EXPECT_EQ(BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &installed),
            EFI_SUCCESS);
  EXPECT_EQ(installed, &MpServicesProtocol);
  // The S3 copy of the MTRRs and the saved wake-up buffer are written at the end.
  EXPECT_EQ(uint32_t(S3Structure->NumberOfCpus), 8u);
  ASSERT_NE(WakeUpBufferBackup, 0u);
  EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(WakeUpBufferBackup),
                        reinterpret_cast<void*>(WakeUpBuffer), WakeUpBufferSize),
            0);
}

// Sparse APIC IDs (three cores in a two-bit core field) and x2APIC mode: the numbers follow the
// initial APIC IDs in increasing order, whatever the gaps.
TEST(MpStartup, ProcessorsAreNumberedByInitialApicIdAcrossGapsInBothApicModes) {
  for (const char* base : {"0xFEE00800", "0xFEE00C00"}) {
    Booted boot(std::string(R"({"machine": {"topology": {"packages": 2, "cores_per_package": 3,
        "threads_per_core": 1}, "profile": {"x2apic_capable": true, "msrs": {"0x1B": ")") +
                base + R"("}}}, "platform": {"protocol": {"processor_counts": [2, 3, 1, 1]}}})");
    EXPECT_EQ(ApicIds(boot.report["mp"]), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6})) << base;
    EXPECT_EQ(States(boot.report["mp"]), std::vector<uint32_t>(6, CpuStateIdle)) << base;
    EXPECT_TRUE(boot.hazards().empty()) << base;
  }
}

// The start-up code sees a BIST of 0 after the driver's INIT: the HOB is where a failed self-test
// shows. The last pair naming an APIC ID wins; pairs naming no processor change nothing.
struct BistCase {
  const char* name;
  const char* pairs;
  std::vector<uint32_t> states;
  std::vector<uint32_t> reported; // instances of the self-test error
};

class BistHob : public testing::TestWithParam<BistCase> {};

TEST_P(BistHob, NonZeroResultDisablesThatProcessorAndIsReported) {
  const BistCase& c = GetParam();
  Booted boot(std::string(R"({"platform": {"bist_hob": )") + c.pairs + "}}");
  EXPECT_EQ(States(boot.report["mp"]), c.states);
  std::vector<uint32_t> reported;
  for (const auto& [type, value, instance] : boot.errors()) {
    EXPECT_EQ(type, CpuErrorMajor);
    EXPECT_EQ(value, 0x00011004u);
    reported.push_back(instance);
  }
  EXPECT_EQ(reported, c.reported);
  for (uint32_t number : c.reported) {
    EXPECT_EQ(boot.report["mp"]["processors"][number]["disable_cause"], 4);
    EXPECT_NE(boot.report["mp"]["processors"][number]["health"], 0);
  }
  EXPECT_EQ(boot.report["mp"]["number_of_cpus"], 8) << "a disabled processor is still counted";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BistHob,
    testing::Values(
        BistCase{"OneFailed", R"([{"apic_id": 3, "bist": 5}])", {0, 0, 0, 5, 0, 0, 0, 0}, {3}},
        BistCase{"LastPairWins",
                 R"([{"apic_id": 3, "bist": 5}, {"apic_id": 3, "bist": 0},
                     {"apic_id": 6, "bist": 0}, {"apic_id": 6, "bist": 9}])",
                 {0, 0, 0, 0, 0, 0, 5, 0},
                 {6}},
        BistCase{"UnknownIdsChangeNothing",
                 R"([{"apic_id": 99, "bist": 1}, {"apic_id": 4294967295, "bist": 1}])",
                 std::vector<uint32_t>(8, 0),
                 {}},
        BistCase{"EmptyHob", "[]", std::vector<uint32_t>(8, 0), {}}),
    [](const testing::TestParamInfo<BistCase>& info) { return info.param.name; });

// A failed self-test of the BSP is reported, but the processor that runs the driver is never
// disabled: it stays enabled and the BSP in its record, its status and its context.
TEST(MpStartup, TheBspsFailedSelfTestIsReportedButTheBspStaysEnabled) {
  Booted boot(R"({"platform": {"bist_hob": [{"apic_id": 0, "bist": 7}]}})");
  const json& bsp = boot.report["mp"]["processors"][0];
  EXPECT_EQ(bsp["state"], CpuStateIdle);
  EXPECT_EQ(bsp["enabled"], true);
  EXPECT_EQ(bsp["disable_cause"], 0);
  EXPECT_EQ(bsp["health"], 7);
  EXPECT_EQ(boot.report["mp"]["enabled_cpus"], 8);
  EXPECT_EQ(boot.errors(),
            (std::vector<test::StatusCodeEntry>{{CpuErrorMajor, CpuSelfTestError, 0}}));
  const uint32_t status = boot.report["processors"][0]["status"];
  EXPECT_EQ(status & 0x300u, 0x300u) << "enabled and BSP in its record: " << status;
  EXPECT_TRUE(boot.hazards().empty());
}

// The HOB is outside input. A HOB's length is a multiple of 8, so data of 7 bytes comes padded
// with a zero byte into one pair; an empty HOB allocates nothing; a long list is read to its end.
TEST(MpStartup, BistHobDataIsReadInWholePairsToItsEnd) {
  struct Case {
    std::vector<uint8_t> data;
    uint64_t kept;
    std::vector<uint32_t> states;
  };
  auto pair = [](uint32_t id, uint32_t bist) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &id, 4);
    std::memcpy(bytes.data() + 4, &bist, 4);
    return bytes;
  };
  std::vector<uint8_t> many;
  for (uint32_t k = 0; k < 2000; ++k) {
    std::vector<uint8_t> more = pair(1000 + k, 1);
    many.insert(many.end(), more.begin(), more.end());
  }
  std::vector<uint8_t> last = pair(7, 3);
  many.insert(many.end(), last.begin(), last.end());
  const Case cases[] = {{{}, 0, std::vector<uint32_t>(8, 0)},
                        {{5, 0, 0, 0, 1, 0, 0}, 8, {0, 0, 0, 0, 0, 5, 0, 0}},
                        {many, many.size(), {0, 0, 0, 0, 0, 0, 0, 5}}};
  for (const Case& c : cases) {
    sim::Scenario scenario = test::ScenarioWith("{}");
    scenario.firmware.hobs.push_back({CpuBistHobGuid, c.data});
    Booted boot(scenario);
    EXPECT_EQ(States(boot.report["mp"]), c.states) << c.data.size() << " bytes";
    EXPECT_EQ(uint64_t(MpRecord()->BistListSize), c.kept) << c.data.size() << " bytes";
    EXPECT_EQ(uint64_t(MpRecord()->BistList) != 0, c.kept != 0) << c.data.size() << " bytes";
  }
}

// The BSP's interrupts are off from the counting wake-up until the APs have started, and are on
// again afterwards, as the notification found them: the firmware keeps them on below
// TPL_HIGH_LEVEL, so that is the state a notification at TPL_CALLBACK runs in.
TEST(MpStartup, InterruptsOnBeforeTheStartupAreOnAfterItAndOffWhileTheApsAreCounted) {
  sim::Session session(test::EntryOnly(test::ScenarioWith("{}")));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  sim::Processor& bsp = session.machine().processor(0);
  ASSERT_TRUE(bsp.interrupt_flag);
  std::vector<bool> during_counting;
  session.machine().clock().OnAdvance([&](uint64_t) {
    if (WakeUpBuffer != 0 &&
        reinterpret_cast<const WakeUpBufferPage*>(WakeUpBuffer)->Data.BistCollect != 0) {
      during_counting.push_back(bsp.interrupt_flag);
    }
  });
  session.firmware().InstallMemoryTest();
  EXPECT_EQ(uint64_t(MpRecord()->NumberOfCpus), 8u);
  EXPECT_TRUE(bsp.interrupt_flag);
  ASSERT_FALSE(during_counting.empty());
  EXPECT_EQ(std::count(during_counting.begin(), during_counting.end(), true), 0);
}

// An AP that answers the counting wake-up after the 50 ms is not counted; at the second wake-up
// it finds no number of its own and takes nobody's block or stack slot. One that answers within
// the wait is counted as any other.
TEST(MpStartup, ApAnsweringAfterTheCountingWaitIsLeftOutWithoutTakingAnotherOnesPlace) {
  Booted late(R"({"machine": {"ap_faults": [{"processor": 3, "answers_after_us": 60000}]}})");
  EXPECT_EQ(ApicIds(late.report["mp"]), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(States(late.report["mp"]), std::vector<uint32_t>(7, CpuStateIdle));
  EXPECT_EQ(uint32_t(S3Structure->NumberOfCpus), 7u);
  for (const sim::ApStartup& startup : sim::LocalApicDevice::Active()->startups(3)) {
    EXPECT_FALSE(startup.counted);
    EXPECT_FALSE(startup.procedure_called);
  }
  EXPECT_TRUE(late.errors().empty());
  EXPECT_TRUE(late.hazards().empty());
}

TEST(MpStartup, ApAnsweringWithinTheCountingWaitIsCounted) {
  Booted slow(R"({"machine": {"ap_faults": [{"processor": 3, "answers_after_us": 20000}]}})");
  EXPECT_EQ(slow.report["mp"]["number_of_cpus"], 8);
  EXPECT_EQ(States(slow.report["mp"]), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_TRUE(slow.hazards().empty());
}

// A processor that never finishes its start-up does not hang the boot: after a second in which no
// AP finished, the BSP gives it up, keeps it disabled and reports it, and the start-up goes on;
// the MP services leave it alone from then on.
TEST(MpStartup, ApThatNeverFinishesItsStartupIsDisabledReportedAndLeftAlone) {
  Booted boot(R"({"machine": {"ap_faults": [{"processor": 5, "stops_in_startup": true}]}})");
  const json& mp = boot.report["mp"];
  EXPECT_EQ(mp["number_of_cpus"], 8);
  EXPECT_EQ(mp["enabled_cpus"], 7);
  EXPECT_EQ(States(mp), (std::vector<uint32_t>{0, 0, 0, 0, 0, 5, 0, 0}));
  EXPECT_EQ(mp["processors"][5]["apic_id"], 5);
  EXPECT_EQ(mp["processors"][5]["disable_cause"], DisableCauseFailedToStart);
  const std::string text = sim::RenderTextReport(boot.report);
  EXPECT_NE(text.find("disabled: it did not start, or stopped in an exception (cause 0x10)"),
            std::string::npos)
      << text;
  // The others found no newer patch than the one they run, which is not a failure.
  EXPECT_NE(text.find("microcode no newer update, revision"), std::string::npos) << text;
  EXPECT_EQ(text.find("microcode EFI_NOT_FOUND"), std::string::npos) << text;
  EXPECT_EQ(boot.errors(),
            (std::vector<test::StatusCodeEntry>{{CpuErrorMajor, CpuDisabledError, 5}}));
  // The wait ended one silent second after the last AP that did finish.
  const uint64_t now_us = boot.session.machine().clock().now_ns() / 1000;
  EXPECT_GE(now_us, ApStartupSilenceMicroseconds);
  EXPECT_LT(now_us, ApStartupSilenceMicroseconds + 200000);

  UINTN failed[8] = {};
  EFI_MP_SERVICES_PROTOCOL* mp_services =
      const_cast<EFI_MP_SERVICES_PROTOCOL*>(&MpServicesProtocol);
  EXPECT_EQ(
      mp_services->StartupAllAPs(mp_services, test::DoNothing, TRUE, nullptr, 0, nullptr, failed),
      EFI_SUCCESS);
  EXPECT_EQ(failed[0], 5u);
  EXPECT_EQ(mp_services->StartupThisAP(mp_services, test::DoNothing, 5, nullptr, 0, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(boot.hazards().empty()) << "no INIT reached the stopped processor";
}

// Numbers stop at the stack slots the platform's counts sized: an AP beyond them is not counted,
// is reported by its initial APIC ID, and never runs.
TEST(MpStartup, ApsBeyondTheStackSlotsAreLeftOutAndReported) {
  Booted boot(R"({"platform": {"protocol": {"processor_counts": [1, 2, 2, 1]}}})");
  EXPECT_EQ(ApicIds(boot.report["mp"]), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(States(boot.report["mp"]), std::vector<uint32_t>(4, CpuStateIdle));
  EXPECT_EQ(boot.errors(),
            (std::vector<test::StatusCodeEntry>{{CpuErrorMinor, CpuDisabledError, 4},
                                                {CpuErrorMinor, CpuDisabledError, 5},
                                                {CpuErrorMinor, CpuDisabledError, 6},
                                                {CpuErrorMinor, CpuDisabledError, 7}}));
  for (size_t k = 4; k < 8; ++k) {
    for (const sim::ApStartup& startup : sim::LocalApicDevice::Active()->startups(k)) {
      EXPECT_FALSE(startup.procedure_called) << k;
    }
  }
  EXPECT_TRUE(boot.hazards().empty());
}

// An initial APIC ID of 64 or more has no ApTable entry: such an AP writes nothing past the table,
// is not counted and never runs, but it is reported (status code and report) with its APIC ID;
// the others start as usual.
TEST(MpStartup, ApWithAnInitialApicIdOf64OrMoreIsNotCountedButReported) {
  sim::Scenario scenario = test::ScenarioWith("{}");
  scenario.machine.processors[6].apic_id = 64;
  scenario.machine.processors[7].apic_id = 200;
  Booted boot(scenario);
  EXPECT_EQ(ApicIds(boot.report["mp"]), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(States(boot.report["mp"]), std::vector<uint32_t>(6, CpuStateIdle));
  const WakeUpBufferPage& page = *reinterpret_cast<const WakeUpBufferPage*>(WakeUpBuffer);
  const uint8_t* end_of_table = reinterpret_cast<const uint8_t*>(&page.Data.ApTable[64]);
  const uint8_t* end_of_page = reinterpret_cast<const uint8_t*>(&page) + WakeUpBufferSize;
  EXPECT_TRUE(std::all_of(end_of_table, end_of_page, [](uint8_t b) { return b == 0; }));
  for (size_t k : {6, 7}) {
    for (const sim::ApStartup& startup : sim::LocalApicDevice::Active()->startups(k)) {
      EXPECT_FALSE(startup.counted) << k;
      EXPECT_FALSE(startup.procedure_called) << k;
    }
  }
  const std::string reason = "APIC ID 64 or more: no entry in the start-up table";
  EXPECT_EQ(boot.report["mp"]["left_out"],
            json::parse(R"([{"apic_id": 64, "reason": ")" + reason +
                        R"("}, {"apic_id": 200, "reason": ")" + reason + R"("}])"));
  EXPECT_EQ(boot.errors(),
            (std::vector<test::StatusCodeEntry>{{CpuErrorMinor, CpuDisabledError, 64},
                                                {CpuErrorMinor, CpuDisabledError, 200}}));
  EXPECT_TRUE(boot.hazards().empty());
}

// The second socket of a common two-socket layout: 2 x 33 cores, APIC IDs 0-32 and 64-96, and a
// platform that counts all 66. The count is capped at 64 and the cap reported; every processor of
// the second socket is left out and reported by APIC ID; the first socket starts.
TEST(MpStartup, TheSecondSocketBeyondApicId63AndThePlatformCountCapAreReported) {
  Booted boot(R"({"machine": {"topology": {"packages": 2, "cores_per_package": 33,
                  "threads_per_core": 1}},
                  "platform": {"protocol": {"processor_counts": [1, 33, 1, 2]}}})");
  const json& mp = boot.report["mp"];
  EXPECT_EQ(mp["number_of_cpus"], 33);
  EXPECT_EQ(mp["maximum_number_of_cpus"], 64);
  EXPECT_EQ(mp["platform_count_capped"], 66);
  std::vector<test::StatusCodeEntry> expected = {{CpuErrorMinor, CpuCountBeyondSupported, 66}};
  std::vector<uint32_t> left_ids;
  for (uint32_t id = 64; id <= 96; ++id) {
    expected.emplace_back(CpuErrorMinor, CpuDisabledError, id);
    left_ids.push_back(id);
  }
  std::vector<uint32_t> reported_ids;
  for (const json& left : mp["left_out"]) {
    reported_ids.push_back(left["apic_id"]);
  }
  EXPECT_EQ(reported_ids, left_ids);
  EXPECT_EQ(boot.errors(), expected);
  EXPECT_TRUE(boot.hazards().empty());
}

// The platform's four counts are outside input: a product of 0, above 64 or past 32 bits, and a
// failing call, give 64 stack slots; a product within the limits is taken as it is.
struct CountsCase {
  const char* name;
  const char* protocol;
  uint64_t maximum;
};

class PlatformCounts : public testing::TestWithParam<CountsCase> {};

TEST_P(PlatformCounts, MaximumIsTheProductWhereItFitsElse64) {
  Booted boot(std::string(R"({"platform": {"protocol": )") + GetParam().protocol + "}}");
  EXPECT_EQ(boot.report["mp"]["maximum_number_of_cpus"], GetParam().maximum);
  EXPECT_EQ(boot.report["mp"]["number_of_cpus"], std::min<uint64_t>(8, GetParam().maximum));
  bool stacks_found = false;
  for (const sim::Allocation& allocation : boot.session.firmware().allocations) {
    if (allocation.address == S3Structure->StackAreaAddress) {
      stacks_found = true;
      EXPECT_EQ(allocation.size, GetParam().maximum * 0x8000);
    }
  }
  EXPECT_TRUE(stacks_found);
  EXPECT_TRUE(boot.hazards().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformCounts,
    testing::Values(CountsCase{"Sixteen", R"({"processor_counts": [2, 2, 2, 2]})", 16},
                    CountsCase{"Zero", R"({"processor_counts": [2, 0, 2, 2]})", 64},
                    CountsCase{"AboveSixtyFour", R"({"processor_counts": [5, 13, 1, 1]})", 64},
                    CountsCase{"Past32Bits", R"({"processor_counts": [65536, 65536, 1, 1]})", 64},
                    CountsCase{"WrapsTo8In32Bits", R"({"processor_counts": [8, 536870913, 1, 1]})",
                               64},
                    CountsCase{"CallFails", R"({"processor_counts_status": "failure"})", 64}),
    [](const testing::TestParamInfo<CountsCase>& info) { return info.param.name; });

// A second installation of the memory test protocol starts nothing again: the processors that
// callers may be using are neither re-initialised nor woken.
TEST(MpStartup, SecondInstallationOfTheMemoryTestProtocolIsIgnored) {
  Booted boot("{}");
  std::vector<uint8_t> before(sizeof(MpSystemDataRecord));
  std::memcpy(before.data(), MpRecord(), before.size());
  const size_t ipis = sim::LocalApicDevice::Active()->ipis().size();
  EFI_HANDLE second = nullptr;
  ASSERT_EQ(boot.session.firmware().InstallProtocol(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID,
                                                    boot.session.firmware().MemoryTestInterface(),
                                                    &second),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(before.data(), MpRecord(), before.size()), 0);
  EXPECT_EQ(sim::LocalApicDevice::Active()->ipis().size(), ipis);
  UINTN handles = 0;
  EFI_HANDLE* buffer = nullptr;
  ASSERT_EQ(BootServices->LocateHandleBuffer(ByProtocol, &EFI_MP_SERVICES_PROTOCOL_GUID, nullptr,
                                             &handles, &buffer),
            EFI_SUCCESS);
  EXPECT_EQ(handles, 1u);
  EXPECT_TRUE(boot.hazards().empty());
}

// Two packages of four processors: the first processor of each by location describes it.
TEST(MpStartup, OneProcessorPerPackageIsChosenForTheRecords) {
  Booted boot(R"({"platform": {"protocol": {"processor_counts": [1, 2, 2, 2]}}})");
  std::vector<uint64_t> chosen;
  for (uint64_t n = 0; n < 8; ++n) {
    if (DescribesItsPackage(MpRecord(), n)) {
      chosen.push_back(n);
    }
  }
  EXPECT_EQ(chosen, (std::vector<uint64_t>{0, 4}));
}

} // namespace

namespace {

// The start-up's scenario inputs are refused by their member's path when they name no AP or are
// not what they must be.
TEST(MpStartupScenario, BadFaultsAndBistPairsAreRefusedByName) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"machine": {"ap_faults": [{"processor": 0, "stops_in_startup": true}]}})",
       "machine.ap_faults[0].processor"},
      {R"({"machine": {"ap_faults": [{"processor": 8, "answers_after_us": 5}]}})",
       "machine.ap_faults[0].processor"},
      {R"({"machine": {"ap_faults": [{"answers_after_us": 5}]}})", "machine.ap_faults[0]"},
      {R"({"machine": {"ap_faults": [{"processor": 2, "answers_after_us": 3600000001}]}})",
       "machine.ap_faults[0].answers_after_us"},
      {R"({"platform": {"bist_hob": [{"apic_id": 1, "bist": 4294967296}]}})",
       "platform.bist_hob[0].bist"},
      {R"({"platform": {"bist_hob": [7]}})", "platform.bist_hob[0]"},
      {R"({"platform": {"bist_hob": [{"apic_id": 1, "bist": 1}, {"bist": 1}]}})",
       "platform.bist_hob[1]: missing \"apic_id\""},
      {R"({"platform": {"bist_hob": {"apic_id": 1}}})", "platform.bist_hob"}};
  for (const auto& [overrides, member] : cases) {
    try {
      test::ScenarioWith(overrides);
      ADD_FAILURE() << overrides << " was accepted";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(member), std::string::npos)
          << overrides << ": " << error.what();
    }
  }
}

} // namespace

namespace {

// The MTRR table of the S3 area as the start-up writes it after the feature steps: the eleven
// fixed-range registers, the variable pairs the BSP reports, the default-type register last, then
// the terminator; each entry's six middle bytes stay as the zeroed area has them.
TEST(MpStartupS3, MtrrTableHoldsTheBspsRegistersInTheResumeOrder) {
  for (uint32_t vcnt : {8u, 4u}) {
    Booted boot(R"({"machine": {"profile": {"variable_mtrr_count": )" + std::to_string(vcnt) +
                "}}}");
    const sim::Processor& bsp = boot.session.machine().processor(0);
    std::vector<uint32_t> msrs = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                  0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
    for (uint32_t k = 0; k < 2 * vcnt; ++k) {
      msrs.push_back(0x200 + k);
    }
    msrs.push_back(0x2FF);
    const uint8_t* table = MpRecord()->S3MtrrTable;
    for (size_t entry = 0; entry < msrs.size(); ++entry) {
      const uint8_t* bytes = table + 16 * entry;
      uint16_t msr;
      uint64_t value;
      std::memcpy(&msr, bytes, sizeof msr);
      std::memcpy(&value, bytes + 8, sizeof value);
      EXPECT_EQ(msr, msrs[entry]) << "VCNT " << vcnt << ", entry " << entry;
      EXPECT_EQ(value, bsp.Msr(msrs[entry]).value_or(~0ull)) << "VCNT " << vcnt << ", " << msr;
      EXPECT_TRUE(std::all_of(bytes + 2, bytes + 8, [](uint8_t b) { return b == 0; }));
    }
    const uint8_t* end = table + 16 * msrs.size();
    EXPECT_TRUE(std::all_of(end, table + 512, [](uint8_t b) { return b == 0; }))
        << "the terminator and nothing after it";
  }
}

} // namespace

namespace {

// A start-up that found no wake-up buffer woke no AP and installed nothing; the next installation
// of the memory test protocol tries again, while one after a start-up that woke the APs is
// ignored (above).
TEST(MpStartup, StartupThatFoundNoWakeUpBufferIsTriedAgainAtTheNextInstallation) {
  sim::Scenario scenario = test::EntryOnly(test::ScenarioWith("{}"));
  scenario.firmware.memory_test.incompatible = {{0x0, 0x90000}};
  Booted boot(scenario);
  sim::Firmware& firmware = boot.session.firmware();
  firmware.InstallMemoryTest();
  const size_t tried = firmware.range_test_calls().size();
  EXPECT_EQ(tried, (0x8F000 - 0x2000) / 0x1000 + 1) << "every candidate page from 0x8F000 down";
  EXPECT_TRUE(sim::LocalApicDevice::Active()->ipis().empty()) << "no AP was woken";
  VOID* installed = nullptr;
  EXPECT_EQ(BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &installed),
            EFI_NOT_FOUND);
  ASSERT_EQ(firmware.InstallProtocol(EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID,
                                     firmware.MemoryTestInterface()),
            EFI_SUCCESS);
  EXPECT_EQ(firmware.range_test_calls().size(), 2 * tried);
  EXPECT_TRUE(boot.hazards().empty());
}

} // namespace

namespace {

// A start-up without the memory it needs ends before any AP is woken, and says so with a major
// error status code whose instance is the failing status: the S3 CPU data area at the entry (4),
// the stack area (6), each of the descriptor-table copies for the APs and the machine-check block
// (8, 9, 10; the APs are never started on a null GDT), and a wake-up buffer that no low page can
// hold because SMRAM covers all low memory from 0x10000 to 0xA0000.
struct FailedStartupCase {
  const char* name;
  const char* overrides;
  uint32_t status; // low 32 bits of the EFI_STATUS reported
};

class FailedStartup : public testing::TestWithParam<FailedStartupCase> {};

TEST_P(FailedStartup, NoApIsWokenAndTheFailureIsReported) {
  Booted boot(GetParam().overrides);
  EXPECT_TRUE(sim::LocalApicDevice::Active()->ipis().empty()) << "no AP was woken";
  const std::vector<test::StatusCodeEntry> expected = {
      {CpuErrorMajor, CpuMpStartupFailed, GetParam().status}};
  EXPECT_EQ(boot.errors(), expected);
  VOID* installed = nullptr;
  EXPECT_EQ(BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &installed),
            EFI_NOT_FOUND);
  EXPECT_NE(sim::RenderTextReport(boot.report).find("MP start-up failed"), std::string::npos);
  EXPECT_TRUE(boot.hazards().empty());
}

constexpr uint32_t kOutOfResources = uint32_t(EFI_OUT_OF_RESOURCES & 0xFFFFFFFF);
constexpr uint32_t kNotFound = uint32_t(EFI_NOT_FOUND & 0xFFFFFFFF);

INSTANTIATE_TEST_SUITE_P(
    Allocations, FailedStartup,
    testing::Values(
        FailedStartupCase{"S3Area", R"({"firmware": {"fail_allocation": 4}})", kOutOfResources},
        FailedStartupCase{"Stacks", R"({"firmware": {"fail_allocation": 6}})", kOutOfResources},
        FailedStartupCase{"IdtCopy", R"({"firmware": {"fail_allocation": 8}})", kOutOfResources},
        FailedStartupCase{"GdtCopy", R"({"firmware": {"fail_allocation": 9}})", kOutOfResources},
        FailedStartupCase{"MachineCheckBlock", R"({"firmware": {"fail_allocation": 10}})",
                          kOutOfResources},
        FailedStartupCase{"SmramOverLowMemory",
                          R"({"firmware": {"smm": {"smram": [{"base": 65536, "size": 589824}]}}})",
                          kNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// Processor 3 cannot take the BSP's write-combining MTRR (its MTRRCAP has no WC bit): the write is
// a #GP inside its start-up procedure, while it holds MpLock, and it stops in the exception
// handler. After the bound the BSP takes the lock back (INIT to the holder), so the APs queued
// behind it start; only processor 3 is given up and reported.
TEST(MpStartup, AnApThatStopsHoldingMpLockIsGivenUpAloneAndTheOthersStart) {
  Booted boot(R"({"machine": {"profile": {"mtrrs": {"enabled": true, "default_type": "UC",
                    "variable": [{"base": "0xC0000000", "length": "0x10000000", "type": "WC"}]}},
                  "processor_overrides": [{"processor": 3, "profile": {"msrs": {"0xFE": "0x100"},
                    "mtrrs": {"variable": []}}}]}})");
  std::vector<uint32_t> states(8, CpuStateIdle);
  states[3] = CpuStateDisabled;
  EXPECT_EQ(States(boot.report["mp"]), states);
  EXPECT_EQ(CpuDisableCause(3), DisableCauseFailedToStart);
  std::vector<test::StatusCodeEntry> errors = boot.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(std::get<0>(errors[0]), uint32_t(CpuErrorUnrecovered)) << "the #GP on processor 3";
  EXPECT_EQ(errors[1], (test::StatusCodeEntry{CpuErrorMajor, CpuDisabledError, 3}));
  EXPECT_EQ(MpRecord()->MpLock, 0);
  EXPECT_TRUE(boot.hazards().empty());
}

} // namespace

namespace {

// The start-up code loads CR3 in 32-bit mode. Page tables below 4 GiB are handed to the APs as
// they are; at or above 4 GiB the start-up is refused and reported, no AP woken on a truncated
// table.
struct Cr3Case {
  uint64_t cr3;
  bool started;
};

class BspPageTables : public testing::TestWithParam<Cr3Case> {};

TEST_P(BspPageTables, AtOrAbove4GiBTheStartupIsRefusedAndReported) {
  sim::Session session(test::EntryOnly(test::ScenarioWith("{}")));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  session.machine().processor(0).cr3 = GetParam().cr3;
  session.firmware().InstallMemoryTest();
  VOID* installed = nullptr;
  EXPECT_EQ(BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &installed),
            GetParam().started ? EFI_SUCCESS : EFI_NOT_FOUND);
  const std::vector<test::StatusCodeEntry> errors = test::ErrorCodes(session.firmware());
  if (GetParam().started) {
    EXPECT_EQ(uint64_t(MpRecord()->NumberOfCpus), 8u);
    const uint32_t ap_cr3 = reinterpret_cast<WakeUpBufferPage*>(WakeUpBuffer)->Data.ApCr3;
    EXPECT_EQ(ap_cr3, uint32_t(GetParam().cr3));
    EXPECT_TRUE(errors.empty());
  } else {
    EXPECT_TRUE(sim::LocalApicDevice::Active()->ipis().empty()) << "no AP was woken";
    EXPECT_EQ(errors,
              (std::vector<test::StatusCodeEntry>{
                  {CpuErrorMajor, CpuMpStartupFailed, uint32_t(EFI_UNSUPPORTED & 0xFFFFFFFF)}}));
  }
  EXPECT_TRUE(session.machine().hazards().empty());
}

INSTANTIATE_TEST_SUITE_P(Line, BspPageTables,
                         testing::Values(Cr3Case{0xFFFFF000, true}, Cr3Case{1ull << 32, false},
                                         Cr3Case{0x123456789000, false}));

} // namespace
