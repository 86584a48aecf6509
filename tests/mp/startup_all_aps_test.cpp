// StartupAllAPs: who takes part, all at once or one after the other in number order, each AP once
// per call, the wait, and the background continuation after a time-out.
#include <gtest/gtest.h>

#include "tests/mp/mp_services_fixture.h"

namespace {

using test::RanOn;

class StartupAllApsTest : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(); }

  EFI_STATUS Run(sim::RecordingRequest& request, bool single_thread, UINTN timeout_us,
                 EFI_EVENT wait = nullptr, UINTN* failed = nullptr) {
    return mp().StartupAllAPs(&mp(), sim::RecordingProcedure, single_thread ? TRUE : FALSE, wait,
                              timeout_us, &request, failed);
  }

  // Each AP got exactly one INIT per call it took part in.
  void ExpectInitsPerAp(const std::vector<size_t>& expected) {
    for (size_t k = 1; k < machine().processor_count(); ++k) {
      EXPECT_EQ(InitsTo(k), expected[k]) << "processor " << k;
    }
  }
};

TEST_F(StartupAllApsTest, AllAtOnceRunsEveryIdleApOnceAndOverlapping) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 5000);
  std::vector<UINTN> failed(7, test::kUnwritten);
  EXPECT_EQ(Run(request, false, 0, nullptr, failed.data()), EFI_SUCCESS);
  std::vector<uint64_t> ran = RanOn(log);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(log.max_concurrent(), 7u) << "no AP waits for another";
  EXPECT_EQ(failed, std::vector<UINTN>(7, test::kUnwritten)) << "every AP took part";
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_EQ(uint64_t(MpRecord()->StartCount), 7u);
  EXPECT_EQ(uint64_t(MpRecord()->FinishedCount), 7u);
  ExpectInitsPerAp({0, 1, 1, 1, 1, 1, 1, 1});
}

// One AP at a time, in increasing number order, each starting after the previous one ended.
TEST_F(StartupAllApsTest, SingleThreadRunsOneApAtATimeInNumberOrder) {
  CpuDataOf(3)->State = CpuStateDisabled;
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 700);
  EXPECT_EQ(Run(request, true, 0), EFI_SUCCESS);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(log.max_concurrent(), 1u);
  std::vector<sim::ProcedureRun> runs = log.runs();
  for (size_t i = 1; i < runs.size(); ++i) {
    ASSERT_TRUE(runs[i - 1].end_ns.has_value());
    EXPECT_GE(runs[i].start_ns, *runs[i - 1].end_ns);
  }
  ExpectInitsPerAp({0, 1, 1, 0, 1, 1, 1, 1});
}

// An AP slow to reach its procedure still shows CpuStateReady when the BSP looks again, in the
// waiting caller's passes and in the background timer's: it is handed the procedure only once
// (a second INIT would reset it inside the start-up code).
TEST_F(StartupAllApsTest, ApSlowToStartIsWokenOnlyOnce) {
  sim::LocalApicDevice::Active()->SetStartupLatency(3, 2'000'000);
  sim::LocalApicDevice::Active()->SetStartupLatency(6, 9'000'000);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1000);
  EXPECT_EQ(Run(request, false, 0), EFI_SUCCESS);
  ExpectInitsPerAp({0, 1, 1, 1, 1, 1, 1, 1});
  sim::ProcedureLog single_log;
  sim::RecordingRequest single = Recording(single_log, 1000);
  EXPECT_EQ(Run(single, true, 4000), EFI_TIMEOUT);
  AdvanceUs(30000);
  EXPECT_EQ(RanOn(single_log), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  ExpectInitsPerAp({0, 2, 2, 2, 2, 2, 2, 2});
  EXPECT_EQ(log.runs().size(), 7u);
}

TEST_F(StartupAllApsTest, NoProcedureIsRefused) {
  size_t ipis = IpiCount();
  EXPECT_EQ(mp().StartupAllAPs(&mp(), nullptr, FALSE, nullptr, 0, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpiCount(), ipis);
}

// Every AP disabled: nothing takes part, the first look finds the request complete, and every AP
// is in the failed list.
TEST_F(StartupAllApsTest, EveryApDisabledSucceedsAndListsThemAll) {
  for (size_t k = 1; k < 8; ++k) {
    CpuDataOf(k)->State = CpuStateDisabled;
  }
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  std::vector<UINTN> failed(8, test::kUnwritten);
  EXPECT_EQ(Run(request, true, 0, nullptr, failed.data()), EFI_SUCCESS);
  EXPECT_TRUE(log.runs().empty());
  EXPECT_EQ(uint64_t(MpRecord()->StartCount), 0u);
  EXPECT_EQ(failed, (std::vector<UINTN>{1, 2, 3, 4, 5, 6, 7, test::kUnwritten}));
}

// An AP still held by a timed-out StartupThisAP does not take part, and its continuation is not
// taken over: the StartupAllAPs neither collects it nor counts it.
TEST_F(StartupAllApsTest, ApOfAnotherRequestIsListedAndLeftToIt) {
  sim::ProcedureLog this_log;
  sim::RecordingRequest this_request = Recording(this_log, 3000);
  sim::WaitEventRecord* this_wait = NewWaitEvent();
  ASSERT_EQ(
      mp().StartupThisAP(&mp(), sim::RecordingProcedure, 2, this_wait->event, 1000, &this_request),
      EFI_TIMEOUT);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 4000);
  std::vector<UINTN> failed(7, test::kUnwritten);
  EXPECT_EQ(Run(request, true, 0, nullptr, failed.data()), EFI_SUCCESS);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(failed[0], 2u);
  EXPECT_EQ(failed[1], test::kUnwritten);
  // AP 2 finished during the call; its own timer collects it and signals its caller's event.
  EXPECT_EQ(uint64_t(MpRecord()->FinishedCount), 6u);
  AdvanceUs(100);
  EXPECT_TRUE(this_wait->signalled);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
}

TEST_F(StartupAllApsTest, FinishingInTimeDoesNotSignalTheWaitEvent) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 100);
  sim::WaitEventRecord* wait = NewWaitEvent();
  EXPECT_EQ(Run(request, false, 1'000'000, wait->event), EFI_SUCCESS);
  AdvanceUs(10000);
  EXPECT_FALSE(wait->signalled);
}

// The call returns at the deadline; the timer hands the procedure on to the waiting APs, one at a
// time in order, each once, and signals the event after the last; a new call meanwhile is refused
// without disturbing it.
TEST_F(StartupAllApsTest, TimedOutSingleThreadCallIsCarriedOnInTheBackground) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 2000);
  sim::WaitEventRecord* wait = NewWaitEvent();
  EXPECT_EQ(Run(request, true, 5000, wait->event), EFI_TIMEOUT);
  size_t ran_by_deadline = log.runs().size();
  EXPECT_GE(ran_by_deadline, 2u);
  EXPECT_LT(ran_by_deadline, 7u);

  sim::ProcedureLog other_log;
  sim::RecordingRequest other = Recording(other_log, 10);
  EXPECT_EQ(Run(other, false, 0), EFI_NOT_READY);
  EXPECT_TRUE(other_log.runs().empty());

  AdvanceUs(7 * 2000 + 2000);
  EXPECT_TRUE(wait->signalled);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(log.max_concurrent(), 1u);
  ASSERT_TRUE(log.runs().back().end_ns.has_value());
  EXPECT_GE(wait->signalled_ns, *log.runs().back().end_ns);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  ExpectInitsPerAp({0, 1, 1, 1, 1, 1, 1, 1});

  EXPECT_EQ(Run(other, false, 0), EFI_SUCCESS);
  EXPECT_EQ(other_log.runs().size(), 7u);
}

// Each operation keeps its own caller's event: a StartupThisAP that times out while a
// StartupAllAPs is carried on in the background does not take that request's event over.
TEST_F(StartupAllApsTest, BackgroundRequestsOfBothOperationsSignalTheirOwnEvents) {
  CpuDataOf(7)->State = CpuStateDisabled;
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 6000);
  sim::WaitEventRecord* all_wait = NewWaitEvent();
  ASSERT_EQ(Run(request, false, 4000, all_wait->event), EFI_TIMEOUT);
  SetCpuDataState(7, CpuStateIdle);
  sim::RecordingRequest one = Recording(log, 20000);
  sim::WaitEventRecord* one_wait = NewWaitEvent();
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 7, one_wait->event, 4000, &one),
            EFI_TIMEOUT);
  AdvanceUs(10000);
  EXPECT_TRUE(all_wait->signalled);
  EXPECT_FALSE(one_wait->signalled);
  AdvanceUs(20000);
  EXPECT_TRUE(one_wait->signalled);
  EXPECT_EQ(log.runs().size(), 7u);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
}

// A new call gives a finished background request its last pass first, and then goes ahead.
TEST_F(StartupAllApsTest, NewCallFinishesACompletedBackgroundRequestFirst) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 8000);
  sim::WaitEventRecord* wait = NewWaitEvent();
  ASSERT_EQ(Run(request, false, 4000, wait->event), EFI_TIMEOUT);
  // Time passes without a timer tick the firmware could deliver.
  EFI_TPL old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  AdvanceUs(20000);
  EXPECT_FALSE(wait->signalled);
  BootServices->RestoreTPL(old);
  sim::ProcedureLog next_log;
  sim::RecordingRequest next = Recording(next_log, 10);
  EXPECT_EQ(Run(next, false, 0), EFI_SUCCESS);
  EXPECT_TRUE(wait->signalled);
  EXPECT_EQ(log.runs().size(), 7u);
  EXPECT_EQ(next_log.runs().size(), 7u);
}

TEST_F(StartupAllApsTest, ApHeldByANeverReturningProcedureTakesNoPart) {
  sim::ProcedureLog forever_log;
  sim::RecordingRequest forever = Recording(forever_log, 0, true);
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 5, nullptr, 1000, &forever),
            EFI_TIMEOUT);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 100);
  sim::WaitEventRecord* wait = NewWaitEvent();
  std::vector<UINTN> failed(7, test::kUnwritten);
  EXPECT_EQ(Run(request, false, 100000, wait->event, failed.data()), EFI_SUCCESS)
      << "AP 5 is busy and does not take part";
  EXPECT_EQ(failed[0], 5u);
  EXPECT_EQ(log.runs().size(), 6u);
  EXPECT_EQ(CpuDataState(5), CpuStateBusy);
  AdvanceUs(1000);
  EXPECT_FALSE(wait->signalled);
}

// A procedure that never returns on one AP keeps the request in the background for good: its
// event is never signalled and new calls are refused, until that AP is disabled, which ends it.
TEST_F(StartupAllApsTest, NeverReturningProcedureKeepsTheRequestPendingUntilItsApIsDisabled) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 0, true);
  sim::WaitEventRecord* wait = NewWaitEvent();
  ASSERT_EQ(Run(request, false, 10000, wait->event), EFI_TIMEOUT);
  AdvanceUs(1'000'000);
  EXPECT_FALSE(wait->signalled);
  EXPECT_EQ(log.runs().size(), 7u);
  sim::ProcedureLog next_log;
  sim::RecordingRequest next = Recording(next_log, 10);
  EXPECT_EQ(Run(next, false, 0), EFI_NOT_READY);
  for (size_t k = 1; k < 8; ++k) {
    SetCpuDataState(k, CpuStateDisabled);
  }
  AdvanceUs(100);
  EXPECT_TRUE(wait->signalled) << "the request ended without its disabled APs";
  EXPECT_EQ(Run(next, false, 0), EFI_SUCCESS);
  EXPECT_TRUE(next_log.runs().empty()) << "disabled APs take no part";
}

class StartupAllApsOneProcessor : public StartupAllApsTest {
protected:
  void SetUp() override {
    BringUp(R"({"machine": {"topology": {"packages": 1, "cores_per_package": 1,
                                         "threads_per_core": 1}}})");
  }
};

TEST_F(StartupAllApsOneProcessor, SucceedsWithoutRunningAnything) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  UINTN failed = test::kUnwritten;
  EXPECT_EQ(Run(request, true, 0, nullptr, &failed), EFI_SUCCESS);
  EXPECT_TRUE(log.runs().empty());
  EXPECT_EQ(failed, test::kUnwritten);
  UINTN cpus = 0, enabled = 0;
  mp().GetGeneralMPInfo(&mp(), &cpus, nullptr, &enabled, nullptr, nullptr);
  EXPECT_EQ(cpus, 1u);
  EXPECT_EQ(enabled, 1u);
}

} // namespace
