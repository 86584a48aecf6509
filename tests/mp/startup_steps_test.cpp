// The driver's own steps during the start-up are bounded per AP: an AP that never returns from a
// step, or never reaches it, is given up (disabled and reported) and the step goes on with the
// others, so that one dead core neither hangs the boot nor holds the MP services.
#include <gtest/gtest.h>

#include "driver/core/status_codes.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/bsp_selection.h"
#include "driver/mp/dispatch_deadline.h"
#include "driver/mp/mp_startup.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

sim::ProcedureLog* step_log = nullptr;
size_t dead_processor = 0;

// Records the run; the dead processor never returns.
EFIAPI VOID Step(VOID*) {
  sim::Processor* self = sim::Machine::Current();
  UINTN number = 0;
  WhoAmI(nullptr, &number);
  size_t run = step_log->Begin({number, self->index(), 0, std::nullopt});
  if (self->index() == dead_processor) {
    sim::Machine::Active()->SleepUntil(sim::ApPacing::kNever);
    return;
  }
  step_log->End(run, 0);
}

class StartupSteps : public test::MpServicesFixture {
protected:
  void SetUp() override {
    BringUp();
    step_log = &log_;
  }
  std::vector<test::StatusCodeEntry> Errors() { return test::ErrorCodes(session_->firmware()); }
  sim::ProcedureLog log_;
};

TEST_F(StartupSteps, ApThatNeverReturnsIsGivenUpAndTheStepGoesOnWithTheOthers) {
  dead_processor = 3;
  const uint64_t start_us = now_us();
  EXPECT_EQ(RunStartupStepOnAps(Step, nullptr), EFI_TIMEOUT);
  EXPECT_EQ(test::RanOn(log_), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(States(), (std::vector<uint32_t>{0, 0, 0, 5, 0, 0, 0, 0}));
  EXPECT_EQ(uint32_t(CpuDataOf(3)->State), CpuStateDisabled);
  EXPECT_EQ(uint32_t(MpRecord()->DisableCause[3]), DisableCauseFailedToStart);
  EXPECT_EQ(Errors(), (std::vector<test::StatusCodeEntry>{{CpuErrorMajor, CpuDisabledError, 3}}));
  EXPECT_FALSE(AllApsInBackground) << "nothing is left for the timer";
  EXPECT_GE(now_us() - start_us, StartupStepApMicroseconds);
  EXPECT_LT(now_us() - start_us, 2 * StartupStepApMicroseconds);
  // The MP services are free again: the next request runs on everyone else.
  sim::ProcedureLog after;
  sim::RecordingRequest request = Recording(after, 10);
  UINTN failed[7] = {};
  EXPECT_EQ(mp().StartupAllAPs(&mp(), sim::RecordingProcedure, TRUE, nullptr, 0, &request, failed),
            EFI_SUCCESS);
  EXPECT_EQ(test::RanOn(after), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(failed[0], 3u);
}

TEST_F(StartupSteps, StepEveryApFinishesSucceedsAndDisablesNobody) {
  dead_processor = 0;
  EXPECT_EQ(RunStartupStepOnAps(Step, nullptr), EFI_SUCCESS);
  EXPECT_EQ(test::RanOn(log_), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_TRUE(Errors().empty());
}

// The step's bound is counted in the BSP's stalls, with no rate measurement of the time-stamp
// counter (a platform stall of the BSP); and an AP that finished within its hand-over is collected
// at once, so the BSP polls only after the first hand-over, not after each.
TEST_F(StartupSteps, StepMeasuresNoRateAndPollsOnlyWhenNothingFinished) {
  dead_processor = 0;
  const uint64_t first = machine().events().events().size();
  EXPECT_EQ(RunStartupStepOnAps(Step, nullptr), EFI_SUCCESS);
  size_t measurements = 0;
  size_t polls = 0;
  for (const sim::MachineEvent& event : machine().events().events()) {
    if (event.sequence < first || event.processor != 0 || event.kind != "stall") {
      continue;
    }
    measurements += event.detail.value("service", std::string()) == "platform";
    polls += event.detail.value("us", uint64_t{0}) == ApPollMicroseconds;
  }
  EXPECT_EQ(measurements, 0u);
  EXPECT_EQ(polls, 1u);
  EXPECT_EQ(test::RanOn(log_), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
}

// The BSP selection's own time-out leaves its step pending; the start-up gives up the AP that
// missed it, instead of leaving it to a timer that cannot run inside the start-up.
TEST_F(StartupSteps, ApThatMissedTheSelectionsTimeOutIsGivenUp) {
  sim::LocalApicDevice::Active()->SetStartupLatency(4, 150'000'000);
  EXPECT_EQ(SelectBsp(&mp()), EFI_TIMEOUT);
  EXPECT_TRUE(AllApsInBackground);
  FinishStartupStep();
  EXPECT_FALSE(AllApsInBackground);
  EXPECT_EQ(States(), (std::vector<uint32_t>{0, 0, 0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(Errors(), (std::vector<test::StatusCodeEntry>{{CpuErrorMajor, CpuDisabledError, 4}}));
}

} // namespace
