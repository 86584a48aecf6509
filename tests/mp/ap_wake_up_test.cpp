// Waking the simulated APs with the driver's own functions: the counting wake-up fills ApTable,
// a second wake-up runs a procedure on each AP's own thread on its own stack slot, and the limits
// of ApTable and of the stack area hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "driver/mp/local_apic.h"
#include "sim/machine/local_apic.h"
#include "tests/mp/wake_up_fixture.h"

namespace {

// What the procedure saw: which processor ran it, on which host thread.
std::mutex ran_mutex;
std::vector<uint32_t> ran_on;
std::atomic<bool> hold_procedure{false};
std::atomic<bool> procedure_entered{false};

EFIAPI VOID RecordingProcedure() {
  std::lock_guard lock(ran_mutex);
  ran_on.push_back(sim::Machine::Current()->index());
}

EFIAPI VOID HoldingProcedure() {
  procedure_entered.store(true);
  while (hold_procedure.load()) {
    PauseCpu();
  }
}

// Two packages of three cores: APIC IDs 0, 1, 2, 4, 5, 6 (ID 3 and 7 on are never seen).
const char* const kGappedTopology =
    R"({"machine": {"topology": {"packages": 2, "cores_per_package": 3, "threads_per_core": 1}}})";

class ApWakeUp : public test::WakeUpFixture {
protected:
  void SetUp() override {
    std::lock_guard lock(ran_mutex);
    ran_on.clear();
  }

  sim::LocalApicDevice& apics() { return *sim::LocalApicDevice::Active(); }
  sim::Machine& machine() { return session_->machine(); }

  // INIT and one start-up IPI to all APs, as MP start-up sends them.
  void WakeAll() {
    EXPECT_EQ(
        SendApicIpi(ApicAllExcludingSelf, 0, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE),
        EFI_SUCCESS);
    EXPECT_EQ(SendApicIpi(ApicAllExcludingSelf, 0, uint32_t(buffer_ >> 12), ApicDeliveryModeStartup,
                          ApicTriggerModeEdge, TRUE),
              EFI_SUCCESS);
  }
  void WaitForAllAps() {
    for (size_t k = 1; k < machine().processor_count(); ++k) {
      machine().WaitIdle(k);
    }
  }
  // What the counting step does with ApTable: numbers in increasing order of APIC ID, each
  // recorded as its processor's own.
  void NumberCountedAps() {
    uint32_t next = 1;
    for (uint32_t id = 0; id < ApTableEntryCount; ++id) {
      ApTableEntry& entry = page().Data.ApTable[id];
      if (entry.Number == 1) {
        SetNumberOwner(buffer_, next, uint8_t(id));
        entry.Number = next++;
      }
    }
    page().Data.BistCollect = 0;
  }
  // The second wake-up of MP start-up: the counted APs numbered and handed RecordingProcedure.
  // Returns the processors that ran it, in increasing order.
  std::vector<uint32_t> RunRecordingProcedureOnCountedAps() {
    NumberCountedAps();
    page().Data.ApProcedure = reinterpret_cast<uint64_t>(RecordingProcedure);
    WakeAll();
    WaitForAllAps();
    std::vector<uint32_t> ran = RanOn();
    std::sort(ran.begin(), ran.end());
    return ran;
  }
  static std::vector<uint32_t> RanOn() {
    std::lock_guard lock(ran_mutex);
    return ran_on;
  }
};

// The same machine in x2APIC mode: the IPIs go through the ICR MSR.
const char* const kGappedTopologyX2Apic =
    R"({"machine": {"topology": {"packages": 2, "cores_per_package": 3, "threads_per_core": 1},
        "profile": {"x2apic_capable": true, "msrs": {"0x1B": "0xFEE00C00"}}}})";

class ApCountingInBothModes : public ApWakeUp, public testing::WithParamInterface<const char*> {};

// Processor 4 failed its self-test at power-on. The INIT before the start-up IPI resets it
// without a new self-test, so EAX is 0 at the start-up and every entry records 0: a failed
// power-on self-test reaches the driver through the platform's BIST HOB, not through ApTable.
TEST_P(ApCountingInBothModes, CountingWakeUpRecordsEveryApAtItsApicIdAndNothingElse) {
  sim::Scenario scenario = test::ScenarioWith(GetParam());
  scenario.machine.processors[4].self_test_result = 0xBAD0;
  BootScenario(scenario);
  ASSERT_EQ(IsX2ApicEnabled() != FALSE, GetParam() == kGappedTopologyX2Apic);
  Prepare(8, 0);
  WakeAll();
  std::set<uint32_t> seen;
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    uint32_t id = machine().processor(k).apic_id();
    seen.insert(id);
    EXPECT_EQ(test::Value(page().Data.ApTable[id].Number), 1u) << "APIC ID " << id;
    EXPECT_EQ(test::Value(page().Data.ApTable[id].Bist), 0u) << "APIC ID " << id;
    EXPECT_EQ(apics().run_state(k), sim::ApRunState::kHalted);
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{1, 2, 4, 5, 6}));
  for (uint32_t id = 0; id < 64; ++id) {
    if (seen.count(id) == 0) {
      EXPECT_EQ(test::Value(page().Data.ApTable[id].Number), 0u) << "APIC ID " << id;
      EXPECT_EQ(test::Value(page().Data.ApTable[id].Bist), 0u) << "APIC ID " << id;
    }
  }
}

// After power-on an AP waits for a start-up IPI with its self-test result in EAX, so a start-up
// IPI without INIT starts it and the counting code records that result. The next INIT clears it.
TEST_P(ApCountingInBothModes, StartupRightAfterPowerOnCarriesThePowerOnSelfTestResult) {
  sim::Scenario scenario = test::ScenarioWith(GetParam());
  scenario.machine.processors[4].self_test_result = 0xBAD0;
  BootScenario(scenario);
  Prepare(8, 0);
  const uint32_t failed_id = machine().processor(4).apic_id();
  EXPECT_EQ(SendApicIpi(ApicAllExcludingSelf, 0, uint32_t(buffer_ >> 12), ApicDeliveryModeStartup,
                        ApicTriggerModeEdge, TRUE),
            EFI_SUCCESS);
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    uint32_t id = machine().processor(k).apic_id();
    EXPECT_EQ(test::Value(page().Data.ApTable[id].Number), 1u) << "APIC ID " << id;
    EXPECT_EQ(test::Value(page().Data.ApTable[id].Bist), id == failed_id ? 0xBAD0u : 0u)
        << "APIC ID " << id;
  }
  // Halted now: a second start-up IPI without INIT is ignored, an INIT and start-up record 0.
  page().Data.ApTable[failed_id] = ApTableEntry{0, 0};
  EXPECT_EQ(SendApicIpi(ApicAllExcludingSelf, 0, uint32_t(buffer_ >> 12), ApicDeliveryModeStartup,
                        ApicTriggerModeEdge, TRUE),
            EFI_SUCCESS);
  EXPECT_EQ(test::Value(page().Data.ApTable[failed_id].Number), 0u);
  page().Data.ApTable[failed_id].Bist = 0x5555;
  WakeAll();
  EXPECT_EQ(test::Value(page().Data.ApTable[failed_id].Number), 1u);
  EXPECT_EQ(test::Value(page().Data.ApTable[failed_id].Bist), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ApCountingInBothModes,
                         testing::Values(kGappedTopology, kGappedTopologyX2Apic));

TEST_F(ApWakeUp, EachApRunsTheProcedureOnceOnItsOwnThreadAndStackSlot) {
  Boot(kGappedTopology);
  Prepare(8, 0);
  WakeAll();
  EXPECT_EQ(RunRecordingProcedureOnCountedAps(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  std::set<uint64_t> tops;
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    std::vector<sim::ApStartup> startups = apics().startups(k);
    ASSERT_EQ(startups.size(), 2u);
    EXPECT_TRUE(startups[0].counted);
    EXPECT_TRUE(startups[1].procedure_called);
    uint32_t number = page().Data.ApTable[machine().processor(k).apic_id()].Number;
    EXPECT_EQ(startups[1].stack_top, stacks_ + (number + 1) * ApStackSize);
    tops.insert(startups[1].stack_top);
    // What the start-up code leaves the AP in.
    const sim::Processor& ap = machine().processor(k);
    EXPECT_EQ(ap.cr3, 0x1000u);
    EXPECT_EQ(ap.cr4 & 0x620, 0x620u);
    EXPECT_EQ(ap.cs, ApSelectorCode64);
    EXPECT_FALSE(ap.interrupt_flag);
    DescriptorRegister gdtr = ap.gdtr;
    EXPECT_EQ(test::Value(gdtr.Base), test::Value(S3CpuData->ApGdtDescriptor.Base));
  }
  EXPECT_EQ(tops.size(), 5u) << "no two APs share a stack slot";
}

TEST_F(ApWakeUp, ApsWithoutAStackSlotOrTableEntryNeverRunAndWriteNothingOutside) {
  sim::Scenario scenario = test::ScenarioWith(kGappedTopology);
  scenario.machine.processors[2].apic_id = 100; // initial APIC ID past ApTable
  scenario.machine.processors[5].apic_id = 200; // and past the page
  BootScenario(scenario);
  Prepare(3, 0); // slots for numbers 0 to 2
  std::vector<uint8_t> next_page(reinterpret_cast<uint8_t*>(buffer_ + 0x1000),
                                 reinterpret_cast<uint8_t*>(buffer_ + 0x2000));
  WakeAll();
  EXPECT_EQ(std::count_if(std::begin(page().Data.ApTable), std::end(page().Data.ApTable),
                          [](const ApTableEntry& e) { return e.Number == 1; }),
            3);
  EXPECT_TRUE(std::all_of(page().Data.Unused, std::end(page().Data.Unused),
                          [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(buffer_ + 0x1000),
                                 reinterpret_cast<uint8_t*>(buffer_ + 0x2000)),
            next_page);
  // The counted APs become numbers 1, 2 and 3.
  EXPECT_EQ(RunRecordingProcedureOnCountedAps(), (std::vector<uint32_t>{1, 3}))
      << "numbers 1 and 2 have slots, number 3 none";
  for (size_t k : {size_t(2), size_t(5)}) {
    EXPECT_NE(apics().startups(k).back().halted_because.find("no ApTable entry"),
              std::string::npos);
  }
  EXPECT_NE(apics().startups(4).back().halted_because.find("no stack slot"), std::string::npos);
}

TEST_F(ApWakeUp, InitToAnApStillRunningDriverCodeIsAHazard) {
  Boot(kGappedTopology);
  Prepare(8, 0);
  WakeAll();
  NumberCountedAps();
  page().Data.ApProcedure = reinterpret_cast<uint64_t>(HoldingProcedure);
  hold_procedure.store(true);
  procedure_entered.store(false);
  uint32_t id = machine().processor(1).apic_id();
  SendApicIpi(ApicNoShorthand, id, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
  SendApicIpi(ApicNoShorthand, id, uint32_t(buffer_ >> 12), ApicDeliveryModeStartup,
              ApicTriggerModeEdge, TRUE);
  while (!procedure_entered.load()) {
    PauseCpu();
  }
  hazards_expected_ = true;
  SendApicIpi(ApicNoShorthand, id, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
  hold_procedure.store(false);
  machine().WaitIdle(1);
  ASSERT_EQ(machine().hazards().size(), 1u);
  EXPECT_NE(machine().hazards()[0].find("still runs driver code"), std::string::npos);
}

// The area MP start-up records for the S3 path bounds the slots: numbers 1 to 5 fit an area of six
// slots (number 5 on its last one), while in an area of five number 5 would run past its end.
TEST_F(ApWakeUp, SlotsMustLieWhollyInsideTheRecordedStackArea) {
  for (uint64_t slots : {6u, 5u}) {
    session_.reset();
    Boot(kGappedTopology);
    Prepare(8, 0);
    WakeAll();
    NumberCountedAps();
    S3CpuData->MpData.MaximumNumberOfCpus = slots;
    page().Data.ApProcedure = reinterpret_cast<uint64_t>(RecordingProcedure);
    hazards_expected_ = slots == 5;
    {
      std::lock_guard lock(ran_mutex);
      ran_on.clear();
    }
    WakeAll();
    WaitForAllAps();
    EXPECT_EQ(RanOn().size(), slots == 6 ? 5u : 4u) << slots << " slots";
    std::vector<std::string> hazards = machine().hazards();
    ASSERT_EQ(hazards.size(), slots == 6 ? 0u : 1u) << slots << " slots";
    if (slots == 5) {
      EXPECT_NE(hazards[0].find("outside the stack area"), std::string::npos) << hazards[0];
      EXPECT_EQ(apics().startups(5).back().procedure_called, false);
    }
  }
}

// Processors 1 and 2 have x2APIC IDs 1 and 257, whose 8-bit initial APIC IDs are both 1. With
// leaf 0xB the start-up code goes by the x2APIC ID: 257 has no ApTable entry and stays asleep.
// Without the leaf (the highest standard leaf below it, or a level type of 0) only leaf 1's ID is
// there, and both record themselves at entry 1.
struct X2ApicIdCase {
  const char* name;
  const char* profile;
  bool by_x2apic_id;
};

class ApX2ApicIds : public ApWakeUp, public testing::WithParamInterface<X2ApicIdCase> {};

TEST_P(ApX2ApicIds, CountingGoesByTheX2ApicIdWhereLeaf0xBIsThere) {
  sim::Scenario scenario =
      test::ScenarioWith(std::string(R"({"machine": {"profile": )") + GetParam().profile + "}}");
  scenario.machine.processors[1].apic_id = 1;
  scenario.machine.processors[2].apic_id = 257;
  BootScenario(scenario);
  Prepare(8, 0);
  WakeAll();
  WaitForAllAps();
  EXPECT_TRUE(apics().startups(1).back().counted);
  EXPECT_EQ(test::Value(page().Data.ApTable[1].Number), 1u);
  const sim::ApStartup at_257 = apics().startups(2).back();
  if (GetParam().by_x2apic_id) {
    EXPECT_FALSE(at_257.counted);
    EXPECT_NE(at_257.halted_because.find("APIC ID 257 has no ApTable entry"), std::string::npos)
        << at_257.halted_because;
  } else {
    EXPECT_TRUE(at_257.counted) << at_257.halted_because;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Leaves, ApX2ApicIds,
    testing::Values(X2ApicIdCase{"Leaf0xB", "{}", true},
                    X2ApicIdCase{"HighestLeafBelow0xB", R"({"max_standard_leaf": 10})", false},
                    X2ApicIdCase{"NoLevelType", R"({"cpuid": {"0xB": [0, 0, 0, 0]}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrokenBuffer {
  const char* name;
  void (*spoil)(WakeUpBufferPage&);
  const char* hazard;
};

class ApWakeUpHazard : public ApWakeUp, public testing::WithParamInterface<BrokenBuffer> {};

TEST_P(ApWakeUpHazard, ApChecksWhatTheStartupCodeDependsOn) {
  Boot(kGappedTopology);
  Prepare(8, 0);
  WakeAll();
  NumberCountedAps();
  page().Data.ApProcedure = reinterpret_cast<uint64_t>(RecordingProcedure);
  GetParam().spoil(page());
  hazards_expected_ = true;
  WakeAll();
  WaitForAllAps();
  std::vector<std::string> hazards = machine().hazards();
  ASSERT_FALSE(hazards.empty());
  EXPECT_NE(hazards[0].find(GetParam().hazard), std::string::npos) << hazards[0];
  std::lock_guard lock(ran_mutex);
  EXPECT_TRUE(ran_on.empty()) << "no AP ran the procedure";
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, ApWakeUpHazard,
    testing::Values(
        BrokenBuffer{"Code", [](WakeUpBufferPage& p) { p.Code[0x10] ^= 0xFF; },
                     "does not hold the driver's start-up code"},
        BrokenBuffer{"Jump", [](WakeUpBufferPage& p) { p.Code[0x6F + 3] += 0x10; },
                     "not patched for this buffer"},
        BrokenBuffer{"Gdt", [](WakeUpBufferPage& p) { p.Data.ApGdtr.Limit = 0x27; }, "GDT copy"},
        BrokenBuffer{"Cr3", [](WakeUpBufferPage& p) { p.Data.ApCr3 = 0x2000; }, "CR3"},
        BrokenBuffer{"Stack", [](WakeUpBufferPage& p) { p.Data.StackStart = 0x7FFF0000; },
                     "outside the stack area"},
        // The slots lie in RAM, but not in the stack area MP start-up recorded for the S3 path.
        BrokenBuffer{"StackAreaNotRecorded",
                     [](WakeUpBufferPage&) { S3CpuData->Structure.StackAreaAddress = 0; },
                     "outside the stack area"},
        BrokenBuffer{"StackAreaElsewhere",
                     [](WakeUpBufferPage& p) {
                       S3CpuData->Structure.StackAreaAddress = p.Data.StackStart + 8 * ApStackSize;
                     },
                     "outside the stack area"},
        BrokenBuffer{"StackAreaOfOneSlot",
                     [](WakeUpBufferPage&) { S3CpuData->MpData.MaximumNumberOfCpus = 1; },
                     "outside the stack area"},
        BrokenBuffer{"StackAreaPastMemory",
                     [](WakeUpBufferPage&) {
                       // 2^49 + 8 slots of 0x8000 bytes: 8 slots once the size wraps at 2^64.
                       S3CpuData->MpData.MaximumNumberOfCpus = (1ull << 49) + 8;
                     },
                     "outside the stack area"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
