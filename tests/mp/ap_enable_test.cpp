// EnableDisableAP(TRUE) brings a disabled AP to the state every other enabled AP is in, or refuses:
// an AP the start-up never prepared, one still running work it was given before it was disabled,
// and one that cannot take the current MTRRs stay disabled; an enabled AP keeps its state; and an
// enabled AP has no disable cause.
#include <gtest/gtest.h>

#include "driver/core/status_codes.h"
#include "driver/mtrr/memory_attributes.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/machine/mtrr_model.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

using test::RanOn;

class ApEnableTest : public test::MpServicesFixture {
protected:
  EFI_STATUS Enable(UINTN cpu) { return mp().EnableDisableAP(&mp(), cpu, TRUE, nullptr); }
  EFI_STATUS Disable(UINTN cpu) { return mp().EnableDisableAP(&mp(), cpu, FALSE, nullptr); }

  // The processors a procedure handed to all ran on.
  std::vector<uint64_t> RunOnAll() {
    sim::ProcedureLog log;
    sim::RecordingRequest request = Recording(log, 1);
    EXPECT_EQ(
        mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, nullptr),
        EFI_SUCCESS);
    std::vector<uint64_t> ran = RanOn(log);
    std::sort(ran.begin(), ran.end());
    return ran;
  }
  // A StartupThisAP whose caller returned after 1 ms, its 20 ms procedure still running.
  void LeaveBusy(UINTN cpu) {
    busy_request_ = Recording(busy_log_, 20000);
    ASSERT_EQ(
        mp().StartupThisAP(&mp(), sim::RecordingProcedure, cpu, nullptr, 1000, &busy_request_),
        EFI_TIMEOUT);
  }
  sim::ProcedureLog busy_log_;
  sim::RecordingRequest busy_request_{};

  uint8_t TypeAt(uint64_t address, size_t k) {
    return sim::ResolveMemoryType(sim::ReadMtrrState(machine().processor(k)), address).type;
  }
};

struct UnpreparedCase {
  const char* name;
  const char* overrides;
  UINTN cpu;
  uint32_t cause;
};

class ApEnableUnprepared : public ApEnableTest,
                           public testing::WithParamInterface<UnpreparedCase> {};

// Neither went through the feature steps (nor, given up, through its own start-up): enabling is
// refused, nothing is handed to it, and the health record given with the call is not stored.
TEST_P(ApEnableUnprepared, IsRefusedAndStaysOutOfEveryRequest) {
  const UnpreparedCase& c = GetParam();
  Boot(c.overrides);
  session_->firmware().InstallMemoryTest();
  ASSERT_EQ(CpuDataState(c.cpu), CpuStateDisabled);
  ASSERT_EQ(uint32_t(MpRecord()->DisableCause[c.cpu]), c.cause);
  ipis_before_ = sim::LocalApicDevice::Active()->ipis().size();
  EFI_MP_HEALTH health{0x1234, 0};
  EXPECT_EQ(mp().EnableDisableAP(&mp(), c.cpu, TRUE, &health), EFI_UNSUPPORTED);
  EXPECT_EQ(CpuDataState(c.cpu), CpuStateDisabled);
  EXPECT_EQ(uint32_t(MpRecord()->DisableCause[c.cpu]), c.cause);
  EXPECT_NE(uint32_t(CpuDataOf(c.cpu)->HealthFlags), 0x1234u);
  std::vector<uint64_t> ran = RunOnAll();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), c.cpu), 0);
  EXPECT_EQ(ran.size(), 6u);
  EXPECT_EQ(InitsTo(c.cpu), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApEnableUnprepared,
    testing::Values(
        UnpreparedCase{"FailedSelfTest",
                       R"({"platform": {"bist_hob": [{"apic_id": 2, "bist": 1}]}})", 2,
                       DisableCauseSelfTestFailure},
        UnpreparedCase{
            "GivenUpAtStartUp",
            R"({"machine": {"ap_faults": [{"processor": 3, "stops_in_startup": true}]}})", 3,
            DisableCauseFailedToStart}),
    [](const testing::TestParamInfo<UnpreparedCase>& info) {
      return std::string(info.param.name);
    });

// A disabled AP still running the procedure it was handed stays disabled until it has returned:
// enabling it sooner would let the next request reset it in the middle of that procedure.
TEST_F(ApEnableTest, ApStillRunningItsProcedureIsRefusedUntilItReturns) {
  BringUp();
  LeaveBusy(2);
  ASSERT_EQ(Disable(2), EFI_SUCCESS);
  EXPECT_EQ(Enable(2), EFI_NOT_READY);
  EXPECT_EQ(CpuDataState(2), CpuStateDisabled);
  EXPECT_EQ(RunOnAll(), (std::vector<uint64_t>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(InitsTo(2), 1u) << "not woken again while it runs";
  AdvanceUs(30000);
  ASSERT_EQ(busy_log_.runs().size(), 1u);
  EXPECT_TRUE(busy_log_.runs()[0].end_ns.has_value());
  EXPECT_EQ(Enable(2), EFI_SUCCESS);
  EXPECT_EQ(CpuDataState(2), CpuStateIdle);
  EXPECT_EQ(uint32_t(MpRecord()->DisableCause[2]), 0u);
  EXPECT_EQ(RunOnAll(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// Enabling an AP that is enabled changes nothing: a busy AP stays busy and is not handed work.
TEST_F(ApEnableTest, EnablingABusyApLeavesItBusy) {
  BringUp();
  LeaveBusy(5);
  EXPECT_EQ(Enable(5), EFI_SUCCESS);
  EXPECT_EQ(CpuDataState(5), CpuStateBusy);
  sim::ProcedureLog other_log;
  sim::RecordingRequest other = Recording(other_log, 1);
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 5, nullptr, 0, &other),
            EFI_INVALID_PARAMETER);
  AdvanceUs(30000);
  EXPECT_EQ(CpuDataState(5), CpuStateIdle);
  EXPECT_EQ(InitsTo(5), 1u);
}

// An AP disabled while the MTRRs changed takes them when it is enabled; one that cannot answer in
// time is disabled again, as the start-up gives up an AP, and the enabling refused.
TEST_F(ApEnableTest, EnabledApTakesTheCurrentMtrrsOrIsRefused) {
  BringUp();
  ASSERT_EQ(Disable(4), EFI_SUCCESS);
  ASSERT_EQ(Disable(6), EFI_SUCCESS);
  ASSERT_EQ(SetMemoryAttributes(0x40000000, 0x10000000, EFI_MEMORY_WT), EFI_SUCCESS);
  ASSERT_EQ(TypeAt(0x40000000, 4), 6);
  EXPECT_EQ(Enable(4), EFI_SUCCESS);
  EXPECT_EQ(CpuDataState(4), CpuStateIdle);
  EXPECT_EQ(TypeAt(0x40000000, 4), 4) << "before it is offered for work";

  sim::LocalApicDevice::Active()->SetStartupLatency(6, 500'000'000);
  EXPECT_EQ(Enable(6), EFI_UNSUPPORTED);
  EXPECT_EQ(CpuDataState(6), CpuStateDisabled);
  EXPECT_EQ(uint32_t(MpRecord()->DisableCause[6]), DisableCauseFailedToStart);
  AdvanceUs(600000);
  EXPECT_EQ(CpuDataState(6), CpuStateDisabled) << "it answered late and ran nothing";
  EXPECT_EQ(uint64_t(CpuDataOf(6)->Procedure), 0u);
  EXPECT_EQ(RunOnAll(), (std::vector<uint64_t>{1, 2, 3, 4, 5, 7}));
}

} // namespace
