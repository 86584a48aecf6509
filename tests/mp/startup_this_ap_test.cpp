// StartupThisAP: the checks before anything changes, one hand-over per call, the wait (for ever
// with a time-out of 0), and the background collection after a time-out.
#include <gtest/gtest.h>

#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_requests.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"
#include "tests/support/scenario_fixture.h"

namespace {

using test::RanOn;

class StartupThisApTest : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(); }

  EFI_STATUS Run(UINTN cpu, sim::RecordingRequest& request, UINTN timeout_us,
                 EFI_EVENT wait = nullptr) {
    return mp().StartupThisAP(&mp(), sim::RecordingProcedure, cpu, wait, timeout_us, &request);
  }
};

struct ThisApRefusedCase {
  const char* name;
  UINTN cpu;
  bool null_procedure;
  uint32_t state_of_3;
};

class StartupThisApRefused : public StartupThisApTest,
                             public testing::WithParamInterface<ThisApRefusedCase> {};

TEST_P(StartupThisApRefused, NothingIsSentAndNothingChanges) {
  const ThisApRefusedCase& c = GetParam();
  CpuDataOf(3)->State = c.state_of_3;
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  size_t ipis = IpiCount();
  uint64_t start = now_us();
  EXPECT_EQ(mp().StartupThisAP(&mp(), c.null_procedure ? nullptr : sim::RecordingProcedure, c.cpu,
                               nullptr, 1000, &request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(IpiCount(), ipis);
  EXPECT_EQ(now_us(), start) << "refused before the deadline is measured";
  EXPECT_TRUE(log.runs().empty());
  EXPECT_EQ(CpuDataState(3), c.state_of_3);
  EXPECT_EQ(CpuDataState(c.cpu < 8 ? c.cpu : 1), c.cpu == 3 ? c.state_of_3 : CpuStateIdle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupThisApRefused,
    testing::Values(ThisApRefusedCase{"NumberOfCpus", 8, false, CpuStateIdle},
                    ThisApRefusedCase{"FarPastTheBlocks", 1ull << 40, false, CpuStateIdle},
                    ThisApRefusedCase{"TheBsp", 0, false, CpuStateIdle},
                    ThisApRefusedCase{"NoProcedure", 3, true, CpuStateIdle},
                    ThisApRefusedCase{"Disabled", 3, false, CpuStateDisabled},
                    ThisApRefusedCase{"Busy", 3, false, CpuStateBusy},
                    ThisApRefusedCase{"Blocked", 3, false, CpuStateBlocked},
                    ThisApRefusedCase{"FinishedNotCollected", 3, false, CpuStateFinished}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupThisApTest, RunsOnceOnThatApAndLeavesItIdle) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 500);
  sim::WaitEventRecord* wait = NewWaitEvent();
  EXPECT_EQ(Run(5, request, 100000, wait->event), EFI_SUCCESS);
  ASSERT_EQ(log.runs().size(), 1u);
  EXPECT_EQ(log.runs()[0].processor_index, 5u);
  EXPECT_EQ(log.runs()[0].processor_number, 5u) << "WhoAmI on the AP";
  EXPECT_TRUE(log.runs()[0].end_ns.has_value());
  EXPECT_EQ(InitsTo(5), 1u);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_EQ(uint64_t(CpuDataOf(5)->Procedure), 0u) << "the AP clears its procedure";
  AdvanceUs(1000);
  EXPECT_FALSE(wait->signalled) << "a call that returned in time never signals";
}

// A time-out of 0 has no deadline, however long the procedure takes; so does one too long for
// the time-stamp counter to reach.
TEST_F(StartupThisApTest, TimeOutOfZeroOrBeyondTheCounterWaitsUntilTheEnd) {
  for (UINTN timeout : {UINTN{0}, ~UINTN{0}, UINTN{1} << 62}) {
    sim::ProcedureLog log;
    sim::RecordingRequest request = Recording(log, 2'000'000);
    uint64_t start = now_us();
    EXPECT_EQ(Run(2, request, timeout), EFI_SUCCESS) << timeout;
    EXPECT_GE(now_us() - start, 2'000'000u);
    ASSERT_EQ(log.runs().size(), 1u);
    EXPECT_EQ(CpuDataState(2), CpuStateIdle);
  }
}

// A time-out of 0 means no deadline even once the time-stamp counter has passed 2^48, where a
// fixed deadline value would already lie behind it.
TEST_F(StartupThisApTest, TimeOutOfZeroWaitsWhateverTheCounterReads) {
  machine().SetVirtualTimeLimit(sim::VirtualClock::kNoLimit); // the counter needs hours
  const uint64_t tsc_hz = machine().clock().tsc_hz();
  AdvanceUs((1ull << 48) / tsc_hz * 1'000'000 + 1'000'000);
  ASSERT_GT(ReadTsc(), (1ull << 48) - 1);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 5000);
  EXPECT_EQ(Run(6, request, 0), EFI_SUCCESS);
  ASSERT_EQ(log.runs().size(), 1u);
  EXPECT_TRUE(log.runs()[0].end_ns.has_value());
}

// The runner leaves a processor that was disabled before it could start disabled, skips the
// procedure and clears it.
TEST_F(StartupThisApTest, ApDisabledBeforeItStartsSkipsTheProcedure) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  CpuDataOf(2)->State = CpuStateDisabled;
  EXPECT_EQ(ApDispatch(CpuDataOf(2), sim::RecordingProcedure, &request), EFI_SUCCESS);
  AdvanceUs(100);
  EXPECT_TRUE(log.runs().empty());
  EXPECT_EQ(CpuDataState(2), CpuStateDisabled);
  EXPECT_EQ(uint64_t(CpuDataOf(2)->Procedure), 0u);
  EXPECT_EQ(InitsTo(2), 1u);
}

// The caller returns at the deadline; the AP stays taken until the background timer collects it,
// which signals the caller's event; only then does the AP take a new procedure.
TEST_F(StartupThisApTest, TimedOutApIsRefusedUntilTheTimerCollectsIt) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 20000);
  sim::WaitEventRecord* wait = NewWaitEvent();
  uint64_t start = now_us();
  EXPECT_EQ(Run(4, request, 5000, wait->event), EFI_TIMEOUT);
  EXPECT_GE(now_us() - start, 5000u);
  EXPECT_LT(now_us() - start, 20000u);
  EXPECT_EQ(CpuDataState(4), CpuStateBusy);
  EXPECT_TRUE(AnyApActive());

  sim::ProcedureLog second_log;
  sim::RecordingRequest second = Recording(second_log, 10);
  EXPECT_EQ(Run(4, second, 0), EFI_INVALID_PARAMETER);
  AdvanceUs(10000);
  EXPECT_EQ(Run(4, second, 0), EFI_INVALID_PARAMETER) << "still running";
  EXPECT_FALSE(wait->signalled);

  AdvanceUs(20000);
  ASSERT_EQ(log.runs().size(), 1u);
  ASSERT_TRUE(log.runs()[0].end_ns.has_value());
  EXPECT_TRUE(wait->signalled);
  EXPECT_GE(wait->signalled_ns, *log.runs()[0].end_ns);
  EXPECT_EQ(CpuDataState(4), CpuStateIdle);
  EXPECT_FALSE(AnyApActive());
  EXPECT_EQ(InitsTo(4), 1u);

  EXPECT_EQ(Run(4, second, 0), EFI_SUCCESS);
  EXPECT_EQ(second_log.runs().size(), 1u);
  EXPECT_EQ(log.runs().size(), 1u) << "the first procedure ran once";
}

// A procedure that never returns keeps its AP busy and its event unsignalled; the other APs stay
// at the callers' disposal.
TEST_F(StartupThisApTest, NeverReturningProcedureHoldsOnlyItsAp) {
  sim::ProcedureLog log;
  sim::RecordingRequest forever = Recording(log, 0, true);
  sim::WaitEventRecord* wait = NewWaitEvent();
  EXPECT_EQ(Run(1, forever, 1000, wait->event), EFI_TIMEOUT);
  AdvanceUs(100000);
  EXPECT_EQ(CpuDataState(1), CpuStateBusy);
  EXPECT_FALSE(wait->signalled);
  EXPECT_TRUE(AnyApActive());
  sim::ProcedureLog other_log;
  sim::RecordingRequest other = Recording(other_log, 10);
  EXPECT_EQ(Run(1, other, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Run(2, other, 0), EFI_SUCCESS);
  EXPECT_EQ(RanOn(other_log), (std::vector<uint64_t>{2}));
}

// Each timed-out AP keeps its own continuation: a second time-out, on another AP, does not make
// the first one's AP uncollectable, and each caller's event is signalled for its own AP.
TEST_F(StartupThisApTest, TwoTimedOutCallsAreBothCollected) {
  sim::ProcedureLog log;
  sim::RecordingRequest first = Recording(log, 30000);
  sim::RecordingRequest second = Recording(log, 60000);
  sim::WaitEventRecord* first_wait = NewWaitEvent();
  sim::WaitEventRecord* second_wait = NewWaitEvent();
  EXPECT_EQ(Run(3, first, 1000, first_wait->event), EFI_TIMEOUT);
  EXPECT_EQ(Run(6, second, 1000, second_wait->event), EFI_TIMEOUT);
  AdvanceUs(40000);
  EXPECT_TRUE(first_wait->signalled);
  EXPECT_FALSE(second_wait->signalled);
  EXPECT_EQ(CpuDataState(3), CpuStateIdle);
  EXPECT_EQ(CpuDataState(6), CpuStateBusy);
  AdvanceUs(40000);
  EXPECT_TRUE(second_wait->signalled);
  EXPECT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle));
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{3, 6}));
}

} // namespace

namespace {

// An AP slow to answer is taken from the hand-over on: before it marks itself busy it is neither
// handed a second procedure nor taken by StartupAllAPs, and the OS hand-off waits for it instead
// of resetting it with its request still pending.
TEST_F(StartupThisApTest, SlowApIsTakenFromTheHandOver) {
  sim::LocalApicDevice::Active()->SetStartupLatency(3, 30'000'000);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  sim::WaitEventRecord* wait = NewWaitEvent();
  EXPECT_EQ(Run(3, request, 5000, wait->event), EFI_TIMEOUT);
  EXPECT_TRUE(log.runs().empty()) << "the AP has not answered yet";
  EXPECT_TRUE(AnyApActive());

  sim::ProcedureLog other_log;
  sim::RecordingRequest other = Recording(other_log, 10);
  EXPECT_EQ(Run(3, other, 0), EFI_INVALID_PARAMETER);
  std::vector<UINTN> failed(7, ~UINTN{0});
  EXPECT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &other, failed.data()),
      EFI_SUCCESS);
  EXPECT_EQ(failed[0], 3u);
  std::vector<uint64_t> ran = RanOn(other_log);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<uint64_t>{1, 2, 4, 5, 6, 7}));

  AdvanceUs(40000);
  EXPECT_EQ(RanOn(log), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(wait->signalled);
  EXPECT_EQ(CpuDataState(3), CpuStateIdle);
  EXPECT_EQ(InitsTo(3), 1u);
}

// The request record alone keeps an AP out of a new request, whatever its state reads: an AP whose
// record is still open (here with its state forced back to idle) is refused by StartupThisAP and
// listed as failed by StartupAllAPs, and neither wakes it.
TEST_F(StartupThisApTest, AnOpenRequestRecordKeepsTheApOutOfNewRequests) {
  for (UINT8 kind : {ApRequestAllAps, ApRequestThisAp, ApRequestThisApInBackground}) {
    ApRequests[3].Kind = kind;
    ASSERT_EQ(CpuDataState(3), CpuStateIdle);
    sim::ProcedureLog log;
    sim::RecordingRequest request = Recording(log, 10);
    EXPECT_EQ(Run(3, request, 0), EFI_INVALID_PARAMETER) << int(kind);
    std::vector<UINTN> failed(7, ~UINTN{0});
    EXPECT_EQ(mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request,
                                 failed.data()),
              EFI_SUCCESS);
    EXPECT_EQ(failed[0], 3u) << int(kind);
    EXPECT_EQ(InitsTo(3), 0u) << int(kind);
    EXPECT_EQ(log.runs().size(), 6u) << int(kind);
    EndApRequest(3);
  }
}

TEST(StartupThisApScenario, HandOffWaitsForASlowApsPendingRequest) {
  sim::Session session(test::ScenarioWith(R"({
    "machine": {"ap_faults": [{"processor": 3, "answers_after_us": 30000}]},
    "actions": [
      {"do": "startup_this_ap", "cpu": 3, "timeout_us": 5000, "wait_event": true},
      {"do": "install_handoff_trigger"},
      {"do": "advance_clock", "us": 100000}]})"));
  session.Boot();
  session.RunActions();
  nlohmann::json report = sim::BuildReport(session);
  const nlohmann::json& action = report["actions"][0];
  EXPECT_EQ(action["status"], EFI_TIMEOUT);
  EXPECT_EQ(action["ran_on"], nlohmann::json::array({3}));
  ASSERT_EQ(action["runs"].size(), 1u);
  EXPECT_FALSE(action["runs"][0]["end_us"].is_null());
  EXPECT_EQ(action["wait_event"]["signalled"], true);
  EXPECT_EQ(report["handoff"]["ap_park_count"], 7);
  EXPECT_TRUE(report["problems"].empty()) << report["problems"].dump();
}

} // namespace
