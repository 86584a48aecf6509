// SwitchBSP in the simulator: the role exchange really moves the caller's code to the target, the
// old BSP finishes in the procedure runner and halts, and the MP services go on with the new BSP.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "driver/core/status_codes.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/mp/exchange_role.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/local_apic.h"
#include "driver/mtrr/memory_attributes.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/mtrr_model.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"
#include "tests/support/scenario_fixture.h"

namespace {

using test::RanOn;

class BspSwitchTest : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(); }

  bool HasBspFlag(size_t k) {
    return (*machine().processor(k).Msr(ApicBaseMsr) & ApicBaseBsp) != 0;
  }

  std::vector<sim::RecordedStatusCode> DisablingReports() {
    std::vector<sim::RecordedStatusCode> found;
    for (const sim::RecordedStatusCode& code : session_->firmware().status_codes) {
      if (code.type == test::kDisabledType && code.value == test::kDisabledValue) {
        found.push_back(code);
      }
    }
    return found;
  }

  UINTN Me() {
    UINTN number = 99;
    EXPECT_EQ(mp().WhoAmI(&mp(), &number), EFI_SUCCESS);
    return number;
  }

  uint32_t Designation(UINTN k) {
    EFI_MP_PROC_CONTEXT context{};
    UINTN size = sizeof context;
    EXPECT_EQ(mp().GetProcessorContext(&mp(), k, &size, &context), EFI_SUCCESS);
    return context.Designation;
  }

  UINTN EnabledCount() {
    UINTN enabled = 0;
    mp().GetGeneralMPInfo(&mp(), nullptr, nullptr, &enabled, nullptr, nullptr);
    return enabled;
  }

  // The one processor holding the BSP role by every measure: its flag, its number, the thread
  // that runs this test, and the machine's and firmware's notion.
  void ExpectSoleBsp(size_t k) {
    for (size_t other = 0; other < machine().processor_count(); ++other) {
      EXPECT_EQ(HasBspFlag(other), other == k) << "BSP flag of processor " << other;
      EXPECT_EQ(Designation(other), other == k ? EfiCpuBSP : EfiCpuAP) << "processor " << other;
    }
    EXPECT_EQ(MpBspNumber(), k);
    EXPECT_EQ(Me(), k);
    EXPECT_EQ(sim::Machine::Current(), &machine().processor(k));
    EXPECT_EQ(machine().bsp(), k);
  }
};

struct RefusedCase {
  const char* name;
  UINTN cpu;
  uint32_t state_of_3;
  EFI_STATUS status;
};

class SwitchRefused : public BspSwitchTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(SwitchRefused, NothingIsSentAndTheBspStays) {
  const RefusedCase& c = GetParam();
  CpuDataOf(3)->State = c.state_of_3;
  size_t ipis = IpiCount();
  EXPECT_EQ(mp().SwitchBSP(&mp(), c.cpu, TRUE), c.status);
  EXPECT_EQ(IpiCount(), ipis);
  EXPECT_EQ(CpuDataState(3), c.state_of_3);
  EXPECT_EQ(CpuDataState(0), CpuStateIdle);
  ExpectSoleBsp(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwitchRefused,
    testing::Values(RefusedCase{"ItsOwnNumber", 0, CpuStateIdle, EFI_INVALID_PARAMETER},
                    RefusedCase{"NumberOfCpus", 8, CpuStateIdle, EFI_INVALID_PARAMETER},
                    RefusedCase{"FarPastTheBlocks", 1ull << 40, CpuStateIdle,
                                EFI_INVALID_PARAMETER},
                    RefusedCase{"Disabled", 3, CpuStateDisabled, EFI_NOT_READY},
                    RefusedCase{"Busy", 3, CpuStateBusy, EFI_NOT_READY},
                    RefusedCase{"Ready", 3, CpuStateReady, EFI_NOT_READY},
                    RefusedCase{"Finished", 3, CpuStateFinished, EFI_NOT_READY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BspSwitchTest, TheTargetRunsTheCallersCodeAndTheOldBspAcceptsWork) {
  EXPECT_EQ(mp().SwitchBSP(&mp(), 3, TRUE), EFI_SUCCESS);
  ExpectSoleBsp(3);
  EXPECT_EQ(CpuDataState(0), CpuStateIdle);
  EXPECT_EQ(sim::LocalApicDevice::Active()->run_state(0), sim::ApRunState::kHalted)
      << "the old BSP halted in the start-up code";
  EXPECT_TRUE(DisablingReports().empty());
  EXPECT_EQ(EnabledCount(), 8u);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 5);
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 0, nullptr, 0, &request),
            EFI_SUCCESS);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{0}));
  EXPECT_EQ(log.runs()[0].processor_index, 0u) << "on the old BSP itself";
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 3, nullptr, 0, &request),
            EFI_INVALID_PARAMETER)
      << "the new BSP is no AP";
}

TEST_F(BspSwitchTest, TheOldBspLeftDisabledIsReportedOnceWithCause0) {
  EXPECT_EQ(mp().SwitchBSP(&mp(), 5, FALSE), EFI_SUCCESS);
  ExpectSoleBsp(5);
  EXPECT_EQ(CpuDataState(0), CpuStateDisabled);
  EXPECT_EQ(CpuDisableCause(0), 0u);
  std::vector<sim::RecordedStatusCode> reports = DisablingReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].instance, 0u);
  ASSERT_EQ(reports[0].data.size(), 28u);
  uint32_t cause = 99;
  std::memcpy(&cause, reports[0].data.data() + 20, 4);
  EXPECT_EQ(cause, 0u);
  EXPECT_EQ(reports[0].data[24], 1) << "SoftwareDisabled";
  EXPECT_EQ(EnabledCount(), 7u);
}

// Two switches in a row and back: each time exactly one processor is the BSP, and every enabled
// AP, old BSPs included, runs a procedure handed to all.
TEST_F(BspSwitchTest, SwitchesInARowAndBackToTheFirstBsp) {
  for (size_t target : {3u, 6u, 0u}) {
    ASSERT_EQ(mp().SwitchBSP(&mp(), target, TRUE), EFI_SUCCESS) << "to " << target;
    ExpectSoleBsp(target);
    sim::ProcedureLog log;
    sim::RecordingRequest request = Recording(log, 1);
    ASSERT_EQ(
        mp().StartupAllAPs(&mp(), sim::RecordingProcedure, TRUE, nullptr, 0, &request, nullptr),
        EFI_SUCCESS);
    std::vector<uint64_t> expected;
    for (uint64_t k = 0; k < 8; ++k) {
      if (k != target) {
        expected.push_back(k);
      }
    }
    EXPECT_EQ(RanOn(log), expected) << "after the switch to " << target;
  }
  EXPECT_EQ(States()[3], CpuStateIdle);
  EXPECT_EQ(States()[6], CpuStateIdle);
}

// The role exchange moves the caller's descriptor tables, CR0, CR4 and interrupt flag to the new
// BSP; the old BSP keeps its APIC, and its interrupt flag is clear where it halts.
TEST_F(BspSwitchTest, TheNewBspCarriesTheCallersContext) {
  sim::Processor& old_bsp = machine().processor(0);
  sim::Processor& target = machine().processor(2);
  const DescriptorRegister gdtr = old_bsp.gdtr, idtr = old_bsp.idtr;
  const uint64_t cr0 = old_bsp.cr0, cr4 = old_bsp.cr4;
  ASSERT_TRUE(InterruptState) << "the entry leaves interrupts enabled";
  EXPECT_EQ(mp().SwitchBSP(&mp(), 2, TRUE), EFI_SUCCESS);
  machine().WaitIdle(0); // the old BSP's last steps to its halt
  EXPECT_EQ(std::memcmp(&target.gdtr, &gdtr, sizeof gdtr), 0);
  EXPECT_EQ(std::memcmp(&target.idtr, &idtr, sizeof idtr), 0);
  EXPECT_EQ(target.cr0, cr0);
  EXPECT_EQ(target.cr4, cr4);
  EXPECT_TRUE(target.interrupt_flag) << "interrupts enabled again on the new BSP";
  EXPECT_FALSE(old_bsp.interrupt_flag);
  EXPECT_EQ(old_bsp.apic_id(), 0u);
  EXPECT_EQ(MpRecord()->BspExchangeInfo.State, ExchangeOtherLoaded);
  EXPECT_EQ(MpRecord()->ApExchangeInfo.State, ExchangeOtherLoaded);
}

// After a switch SetMemoryAttributes on the new BSP reaches every processor, the old BSP included.
TEST_F(BspSwitchTest, SetMemoryAttributesAfterASwitchReachesTheOldBspToo) {
  ASSERT_EQ(mp().SwitchBSP(&mp(), 4, TRUE), EFI_SUCCESS);
  EXPECT_EQ(SetMemoryAttributes(0x40000000, 0x40000000, EFI_MEMORY_UC), EFI_SUCCESS);
  sim::MtrrState bsp = sim::ReadMtrrState(machine().processor(4));
  for (size_t k = 0; k < machine().processor_count(); ++k) {
    sim::MtrrState state = sim::ReadMtrrState(machine().processor(k));
    EXPECT_EQ(state.default_type, bsp.default_type) << "processor " << k;
    ASSERT_EQ(state.variable.size(), bsp.variable.size());
    for (size_t n = 0; n < state.variable.size(); ++n) {
      EXPECT_EQ(state.variable[n].base, bsp.variable[n].base) << "processor " << k;
      EXPECT_EQ(state.variable[n].mask, bsp.variable[n].mask) << "processor " << k;
    }
  }
  EXPECT_EQ(InitsTo(0), 1u) << "the old BSP was woken once, for the MTRRs";
}

// The firmware's services follow the role: the new BSP may call them, the old one no longer.
TEST_F(BspSwitchTest, BootServicesBelongToTheNewBsp) {
  ASSERT_EQ(mp().SwitchBSP(&mp(), 6, TRUE), EFI_SUCCESS);
  EXPECT_EQ(BootServices->Stall(10), EFI_SUCCESS);
  EXPECT_TRUE(machine().hazards().empty());
  hazards_expected_ = true;
  machine().RunAs(0, [] { BootServices->Stall(10); });
  std::vector<std::string> hazards = machine().hazards();
  ASSERT_EQ(hazards.size(), 1u);
  EXPECT_NE(hazards[0].find("processor 0"), std::string::npos) << hazards[0];
}

// A timed-out StartupThisAP still carried on by its timer counts on the BSP it started on: the
// switch waits until it is collected, and nothing is lost or run twice.
TEST_F(BspSwitchTest, RefusedWhileARequestIsCarriedOnInTheBackground) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 50000);
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 2, nullptr, 10000, &request),
            EFI_TIMEOUT);
  size_t ipis = IpiCount();
  EXPECT_EQ(mp().SwitchBSP(&mp(), 5, TRUE), EFI_NOT_READY);
  EXPECT_EQ(IpiCount(), ipis);
  ExpectSoleBsp(0);
  AdvanceUs(60000);
  EXPECT_EQ(CpuDataState(2), CpuStateIdle) << "collected by its timer";
  EXPECT_EQ(mp().SwitchBSP(&mp(), 5, TRUE), EFI_SUCCESS);
  ExpectSoleBsp(5);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{2}));
}

// Without a wake-up buffer the target cannot be reached: the BSP keeps its role.
TEST_F(BspSwitchTest, AnApThatCannotBeWokenLeavesTheBspInPlace) {
  S3Structure->StartupVector = 0;
  EXPECT_EQ(mp().SwitchBSP(&mp(), 1, TRUE), EFI_NOT_READY);
  ExpectSoleBsp(0);
  EXPECT_TRUE(machine().processor(0).interrupt_flag);
  EXPECT_EQ(CpuDataState(1), CpuStateIdle);
}

// Processor 3 stops in the start-up code whenever it is woken, so it never comes to the exchange.
class SilentTargetSwitch : public BspSwitchTest {
protected:
  void SetUp() override {
    Boot(R"({"machine":{"ap_faults":[{"processor":3,"stops_in_startup":true}]}})");
    session_->firmware().InstallMemoryTest();
    ASSERT_EQ(CpuDataState(3), CpuStateDisabled) << "it never finished its start-up";
  }
};

// The wait for the target is bounded: the offer is withdrawn, the caller keeps the role with its
// interrupts, the target is given up and reported, and the MP services go on.
TEST_F(SilentTargetSwitch, TheOfferIsWithdrawnAndTheCallerKeepsTheRole) {
  // EnableDisableAP refuses an AP the start-up gave up; the test makes it idle itself, as an AP
  // that went silent only after the start-up would be.
  EXPECT_EQ(mp().EnableDisableAP(&mp(), 3, TRUE, nullptr), EFI_UNSUPPORTED);
  SetCpuDataState(3, CpuStateIdle);
  const uint64_t before_ns = machine().clock().now_ns();
  EXPECT_EQ(mp().SwitchBSP(&mp(), 3, TRUE), EFI_TIMEOUT);
  EXPECT_GE(machine().clock().now_ns() - before_ns, 1'000'000'000u) << "a second of waiting";
  ExpectSoleBsp(0);
  EXPECT_TRUE(machine().processor(0).interrupt_flag);
  EXPECT_EQ(MpRecord()->BspExchangeInfo.State, ExchangeWithdrawn);
  EXPECT_EQ(CpuDataState(3), CpuStateDisabled);
  EXPECT_EQ(CpuDisableCause(3), DisableCauseFailedToStart);
  const uint64_t procedure = CpuDataOf(3)->Procedure; // packed: read by value
  EXPECT_EQ(procedure, 0u) << "the exchange procedure is taken back";
  const sim::RecordedStatusCode& last = session_->firmware().status_codes.back();
  EXPECT_EQ(last.type, uint32_t(CpuErrorMajor));
  EXPECT_EQ(last.value, CpuDisabledError);
  EXPECT_EQ(last.instance, 3u);
  EXPECT_EQ(mp().SwitchBSP(&mp(), 5, TRUE), EFI_SUCCESS);
  ExpectSoleBsp(5);
}

// A CPU architectural protocol whose interrupt members fail, standing in for the driver's.
struct FailingInterrupts {
  static inline EFI_STATUS disable_status = EFI_SUCCESS, enable_status = EFI_SUCCESS;
  static EFIAPI EFI_STATUS State(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* state) {
    *state = TRUE;
    return EFI_SUCCESS;
  }
  static EFIAPI EFI_STATUS Disable(EFI_CPU_ARCH_PROTOCOL*) { return disable_status; }
  static EFIAPI EFI_STATUS Enable(EFI_CPU_ARCH_PROTOCOL*) { return enable_status; }
};

TEST_F(BspSwitchTest, InterruptFailuresBeforeAndAfterTheExchange) {
  EFI_CPU_ARCH_PROTOCOL cpu = CpuArchProtocol;
  cpu.GetInterruptState = FailingInterrupts::State;
  cpu.DisableInterrupt = FailingInterrupts::Disable;
  cpu.EnableInterrupt = FailingInterrupts::Enable;
  MpRecord()->CpuArchProtocol = reinterpret_cast<uint64_t>(&cpu);
  FailingInterrupts::disable_status = EFI_DEVICE_ERROR;
  size_t ipis = IpiCount();
  EXPECT_EQ(mp().SwitchBSP(&mp(), 1, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(IpiCount(), ipis) << "nothing changed";
  ExpectSoleBsp(0);

  FailingInterrupts::disable_status = EFI_SUCCESS;
  FailingInterrupts::enable_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(mp().SwitchBSP(&mp(), 1, FALSE), EFI_DEVICE_ERROR);
  ExpectSoleBsp(1);
  EXPECT_EQ(CpuDataState(0), CpuStateDisabled) << "the switch is complete all the same";
  MpRecord()->CpuArchProtocol = reinterpret_cast<uint64_t>(&CpuArchProtocol);
}

// Any sequence of switches and enable/disable calls leaves exactly one BSP, and every enabled AP
// still runs the procedures handed to all. Each sequence is drawn from a fixed seed; one of them
// ends with every AP disabled, where StartupAllAPs runs nothing, succeeds and lists every AP as
// failed.
struct SwitchSequence {
  uint32_t seed;
  bool ends_without_enabled_ap;
};

class BspSwitchSequence : public BspSwitchTest,
                          public testing::WithParamInterface<SwitchSequence> {};

TEST_P(BspSwitchSequence, AfterAnySequenceOneBspAndEveryEnabledApWorks) {
  std::mt19937 draw(GetParam().seed);
  int switches = 0;
  for (int step = 0; step < 40; ++step) {
    const UINTN bsp = MpBspNumber();
    const UINTN cpu = draw() % 8;
    const bool flag = draw() % 2 == 0;
    const bool enabled = CpuDataState(cpu) != CpuStateDisabled;
    if (draw() % 2 == 0) {
      EFI_STATUS expected =
          cpu == bsp ? EFI_INVALID_PARAMETER : (enabled ? EFI_SUCCESS : EFI_NOT_READY);
      ASSERT_EQ(mp().SwitchBSP(&mp(), cpu, flag), expected) << "step " << step;
      switches += expected == EFI_SUCCESS ? 1 : 0;
    } else {
      ASSERT_EQ(mp().EnableDisableAP(&mp(), cpu, flag, nullptr),
                cpu == bsp ? EFI_INVALID_PARAMETER : EFI_SUCCESS)
          << "step " << step;
    }
    ExpectSoleBsp(MpBspNumber());
  }
  EXPECT_GE(switches, 5) << "the sequence moved the role often enough to mean something";
  const UINTN bsp = MpBspNumber();
  std::vector<uint64_t> enabled, disabled;
  for (uint64_t k = 0; k < 8; ++k) {
    if (k != bsp) {
      (CpuDataState(k) == CpuStateIdle ? enabled : disabled).push_back(k);
    }
  }
  ASSERT_EQ(enabled.empty(), GetParam().ends_without_enabled_ap);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  std::vector<UINTN> failed(7, ~UINTN{0});
  ASSERT_EQ(mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request,
                               failed.data()),
            EFI_SUCCESS);
  std::vector<uint64_t> ran = RanOn(log);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, enabled);
  failed.resize(disabled.size());
  EXPECT_EQ(std::vector<uint64_t>(failed.begin(), failed.end()), disabled);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BspSwitchSequence,
                         testing::Values(SwitchSequence{12, false}, SwitchSequence{45, true}),
                         [](const testing::TestParamInfo<SwitchSequence>& info) {
                           return "Seed" + std::to_string(info.param.seed);
                         });

} // namespace

namespace {

// The firmware's timer reaches the new BSP only through its own local APIC, which the driver
// programs for virtual-wire mode after the exchange: through LINT0 (mode 0) or through I/O APIC
// pin 0 (any other mode). The caller's event of a StartupThisAP that timed out after the switch is
// signalled by the driver's background timer, so it is signalled only if the ticks arrive.
TEST(BspSwitchTimer, TheNewBspTakesTheTimerTicksInEitherVirtualWireMode) {
  for (int mode : {0, 1}) {
    sim::Session session(test::ScenarioWith(R"({"platform": {"protocol": {"dwords": {"0x64": )" +
                                            std::to_string(mode) + R"(}}},
            "actions": [{"do": "switch_bsp", "cpu": 1},
                        {"do": "startup_this_ap", "cpu": 2, "duration_us": 5000,
                         "timeout_us": 4000, "wait_event": true},
                        {"do": "advance_clock", "us": 20000}]})"));
    ASSERT_EQ(session.Boot(), EFI_SUCCESS);
    session.RunActions();
    const nlohmann::json report = sim::BuildReport(session);
    EXPECT_TRUE(report["problems"].empty()) << mode << ": " << report["problems"];
    ASSERT_EQ(report["actions"].size(), 3u);
    EXPECT_EQ(report["actions"][0]["status"], EFI_SUCCESS) << mode;
    EXPECT_EQ(report["actions"][1]["status"], EFI_TIMEOUT) << mode;
    EXPECT_EQ(report["actions"][1]["wait_event"]["signalled"], true)
        << "mode " << mode << ": " << report["actions"][1];
    EXPECT_EQ(session.machine().bsp(), 1u);
  }
}

} // namespace
