// The BSP selection: the scores, the tie-breaks by signature and APIC ID, the two passes over the
// APs through StartupAllAPs, and the switch to the chosen processor during the start-up.
#include <gtest/gtest.h>

#include "driver/mp/bsp_selection.h"
#include "driver/platform/platform_cpu_info.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"
#include "tests/support/scenario_fixture.h"

namespace {

struct BitsCase {
  uint32_t value;
  uint32_t bits;
};

class CountBitsCases : public testing::TestWithParam<BitsCase> {};

TEST_P(CountBitsCases, CountsSetBits) {
  EXPECT_EQ(CountBits(GetParam().value), GetParam().bits);
}

INSTANTIATE_TEST_SUITE_P(Values, CountBitsCases,
                         testing::Values(BitsCase{0, 0}, BitsCase{1, 1}, BitsCase{0x80000001, 2},
                                         BitsCase{0xF0F0F0F0, 16}, BitsCase{0xFFFFFFFF, 32}));

TEST(FeatureScore, CountsOnlyTheBitsBeyondTheCommonSet) {
  const uint32_t common[FeatureWordCount] = {0x0F, 0, 0xFFFFFFFF, 0x1, 0, 0x80000000};
  const uint32_t own[FeatureWordCount] = {0xFF, 0x3, 0xFFFFFFFF, 0x0, 0x80000000, 0x80000000};
  EXPECT_EQ(FeatureScore(own, common), 4u + 2u + 0u + 0u + 1u + 0u);
  EXPECT_EQ(FeatureScore(common, common), 0u);
}

class BspSelection : public test::MpServicesFixture {
protected:
  void BringUpWithBspApicId(uint32_t bsp_apic_id, bool reselect) {
    sim::Scenario scenario = test::ScenarioWith(
        reselect ? R"({"platform": {"protocol": {"bytes": {"0x58": "0x10"}}}})" : "{}");
    scenario.machine.processors[0].apic_id = bsp_apic_id;
    BootScenario(scenario);
    BringUpBooted();
  }
};

// Identical feature words everywhere: all scores are 0 and the lowest APIC ID wins, which is the
// BSP's here, so nothing is switched.
TEST_F(BspSelection, TheBspWithTheLowestApicIdStays) {
  BringUpWithBspApicId(0, true);
  EXPECT_EQ(SelectBsp(&mp()), EFI_SUCCESS);
  EXPECT_EQ(BestCandidate.ProcessorNumber, 0u);
  EXPECT_EQ(BestCandidate.ApicId, 0u);
  EXPECT_EQ(BestCandidate.Signature, PlatformSelectionSignature());
  EXPECT_EQ(BestScore, 0u);
  uint32_t words[FeatureWordCount];
  CollectFeatureWords(words);
  EXPECT_EQ(std::vector<uint32_t>(words, words + FeatureWordCount),
            std::vector<uint32_t>(CommonFeatures, CommonFeatures + FeatureWordCount));
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  for (size_t k = 1; k < 8; ++k) {
    EXPECT_EQ(InitsTo(k), 2u) << "two single-thread passes";
  }
}

// An AP with a lower APIC ID is chosen and becomes the BSP: the caller goes on on it.
TEST_F(BspSelection, AtStartUpAnApWithALowerApicIdBecomesTheBsp) {
  sim::Scenario scenario =
      test::ScenarioWith(R"({"platform": {"protocol": {"bytes": {"0x58": "0x10"}}}})");
  scenario.machine.processors[0].apic_id = 0x30;
  BootScenario(scenario);
  session_->firmware().InstallMemoryTest();
  EXPECT_EQ(BestCandidate.ProcessorNumber, 1u);
  EXPECT_EQ(BestCandidate.ApicId, machine().processor(1).apic_id());
  EXPECT_EQ(MpBspNumber(), 1u);
  EXPECT_EQ(sim::Machine::Current(), &machine().processor(1)) << "the start-up goes on on it";
  EXPECT_EQ(machine().bsp(), 1u);
  EXPECT_EQ(CpuDataState(0), CpuStateIdle) << "the old BSP is enabled again";
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 0, nullptr, 0, &request),
            EFI_SUCCESS)
      << "the old BSP runs procedures as an AP";
}

TEST_F(BspSelection, WithoutThePlatformsRequestTheBspIsKept) {
  BringUpWithBspApicId(0x30, false);
  EXPECT_EQ(SelectBsp(&mp()), EFI_SUCCESS);
  EXPECT_EQ(BestCandidate.ProcessorNumber, 1u) << "the comparison still runs";
}

// An AP too slow for the step's 100 ms ends the selection with the time-out.
TEST_F(BspSelection, ApThatMissesTheStepsTimeOutEndsTheSelection) {
  BringUpWithBspApicId(0, true);
  sim::LocalApicDevice::Active()->SetStartupLatency(4, 150'000'000);
  EXPECT_EQ(SelectBsp(&mp()), EFI_TIMEOUT);
  AdvanceUs(200000);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle)) << "collected in the background";
}

// Each AP of a selection step has its own 100 ms: three slow APs (45 ms each) queued one after the
// other take longer than that together, yet every AP answers within its own time and none is
// given up.
TEST_F(BspSelection, SlowApsInTheQueueDoNotUseUpTheOthersTime) {
  BootScenario(test::ScenarioWith(R"({
    "machine": {"ap_faults": [{"processor": 3, "answers_after_us": 45000},
                              {"processor": 5, "answers_after_us": 45000},
                              {"processor": 6, "answers_after_us": 45000}]},
    "platform": {"protocol": {"bytes": {"0x58": "0x10"}}},
    "actions": [{"do": "install_memory_test"}]})"));
  session_->RunActions();
  nlohmann::json report = sim::BuildReport(*session_);
  EXPECT_EQ(report["mp"]["enabled_cpus"], 8);
  for (const nlohmann::json& cpu : report["mp"]["processors"]) {
    EXPECT_EQ(cpu["disable_cause"], 0) << cpu.dump();
  }
  EXPECT_TRUE(test::ErrorCodes(session_->firmware()).empty());
}

// A whole boot from a scenario: processor 0's APIC ID moved above the others' by an override. The
// report shows the new BSP by its number, its APIC ID and its processor's BSP flag, and the old
// BSP takes part in the features' StartupAllAPs and in later work.
TEST_F(BspSelection, AScenarioBootMovesTheRoleAndTheReportShowsIt) {
  BootScenario(test::ScenarioWith(R"({
    "machine": {"processor_overrides": [{"processor": 0, "apic_id": "0x30"}]},
    "platform": {"protocol": {"bytes": {"0x58": "0x10"}}},
    "actions": [{"do": "install_memory_test"}, {"do": "startup_all_aps"}]})"));
  session_->RunActions();
  nlohmann::json report = sim::BuildReport(*session_);
  const nlohmann::json& mp = report["mp"];
  EXPECT_EQ(mp["bsp_number"], 1);
  EXPECT_EQ(mp["bsp_apic_id"], 1);
  for (const nlohmann::json& cpu : mp["processors"]) {
    EXPECT_EQ(cpu["bsp_flag"], cpu["number"] == 1) << cpu.dump();
  }
  EXPECT_EQ(mp["processors"][0]["apic_id"], 0x30);
  EXPECT_EQ(mp["processors"][0]["state_name"], "idle");
  EXPECT_EQ(report["actions"][1]["ran_on"], nlohmann::json::array({0, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
}

} // namespace
