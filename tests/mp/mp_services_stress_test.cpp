// Many rounds of StartupAllAPs and StartupThisAP on 64 processors, with random single-thread
// flags, procedure lengths and time-outs (0 among them), and background continuations collected by
// letting time pass, and some APs slow to start: every procedure runs exactly once on every AP that
// took part, no AP is lost, and the simulator sees no hazard. The seed comes from MP_STRESS_SEED
// when it is set and is printed with any failure, so a failing run can be replayed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <set>

#include "driver/mp/ap_dispatch.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

constexpr size_t kProcessors = 64;
constexpr int kRounds = 200;

struct Call {
  std::string what;
  sim::ProcedureLog log;
  sim::RecordingRequest request;
  sim::WaitEventRecord* wait = nullptr;
  EFI_STATUS status = EFI_NOT_STARTED;
  std::set<uint64_t> participants;
};

uint64_t SeedFromEnvironment() {
  const char* text = std::getenv("MP_STRESS_SEED");
  return text != nullptr ? std::strtoull(text, nullptr, 0) : 20240601;
}

class MpServicesStress : public test::MpServicesFixture {
protected:
  void SetUp() override {
    BringUp(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                         "threads_per_core": 2}},
                "platform": {"protocol": {"processor_counts": [4, 8, 2, 1]}}})");
  }

  UINTN RandomTimeout() {
    switch (random_() % 4) {
    case 0:
      return 0;
    case 1:
      return 3000 + random_() % 2000; // ends soon after the 3 ms rate measurement
    default:
      return 3000 + random_() % 40000;
    }
  }

  Call& NewCall(const std::string& what) {
    calls_.push_back(std::make_unique<Call>());
    Call& call = *calls_.back();
    call.what = what + " #" + std::to_string(calls_.size());
    call.request = Recording(call.log, random_() % 3000);
    if (random_() % 2 == 0) {
      call.wait = NewWaitEvent();
    }
    return call;
  }

  void StartupAll() {
    bool single = random_() % 2 == 0;
    Call& call = NewCall(single ? "StartupAllAPs single-thread" : "StartupAllAPs");
    std::vector<UINTN> failed(kProcessors - 1, test::kUnwritten);
    call.status = mp().StartupAllAPs(&mp(), sim::RecordingProcedure, single ? TRUE : FALSE,
                                     call.wait ? call.wait->event : nullptr, RandomTimeout(),
                                     &call.request, failed.data());
    ASSERT_TRUE(call.status == EFI_SUCCESS || call.status == EFI_TIMEOUT ||
                call.status == EFI_NOT_READY)
        << call.what << ": " << call.status;
    if (call.status == EFI_NOT_READY) {
      EXPECT_EQ(failed, std::vector<UINTN>(kProcessors - 1, test::kUnwritten)) << call.what;
      return;
    }
    std::set<uint64_t> not_taking_part(failed.begin(), failed.end());
    for (uint64_t k = 1; k < kProcessors; ++k) {
      if (not_taking_part.count(k) == 0) {
        call.participants.insert(k);
      }
    }
  }

  void StartupOne() {
    uint64_t cpu = 1 + random_() % (kProcessors - 1);
    Call& call = NewCall("StartupThisAP " + std::to_string(cpu));
    bool was_free = CpuDataState(cpu) == CpuStateIdle;
    call.status =
        mp().StartupThisAP(&mp(), sim::RecordingProcedure, cpu,
                           call.wait ? call.wait->event : nullptr, RandomTimeout(), &call.request);
    if (!was_free) {
      EXPECT_EQ(call.status, EFI_INVALID_PARAMETER) << call.what;
      return;
    }
    ASSERT_TRUE(call.status == EFI_SUCCESS || call.status == EFI_TIMEOUT)
        << call.what << ": " << call.status;
    call.participants.insert(cpu);
  }

  void CheckEveryCall() {
    for (const auto& call : calls_) {
      std::multiset<uint64_t> ran;
      for (const sim::ProcedureRun& run : call->log.runs()) {
        ran.insert(run.processor_number);
        EXPECT_TRUE(run.end_ns.has_value()) << call->what << " on " << run.processor_number;
      }
      EXPECT_EQ(ran, std::multiset<uint64_t>(call->participants.begin(), call->participants.end()))
          << call->what << " ran exactly once on each AP that took part";
      if (call->wait != nullptr) {
        EXPECT_EQ(call->wait->signalled, call->status == EFI_TIMEOUT)
            << call->what << ": the event is signalled only for a call that timed out";
      }
    }
  }

  std::mt19937_64 random_;
  std::vector<std::unique_ptr<Call>> calls_;
};

TEST_F(MpServicesStress, EveryProcedureRunsOncePerParticipatingAp) {
  const uint64_t seed = SeedFromEnvironment();
  SCOPED_TRACE("MP_STRESS_SEED=" + std::to_string(seed));
  random_.seed(seed);
  // Some APs take a while from their start-up IPI to the procedure, as a slow AP would.
  for (size_t k = 1; k < kProcessors; ++k) {
    if (random_() % 4 == 0) {
      sim::LocalApicDevice::Active()->SetStartupLatency(k, (random_() % 2000) * 1000);
    }
  }
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    switch (random_() % 4) {
    case 0:
      StartupAll();
      break;
    case 1:
      StartupOne();
      break;
    default:
      AdvanceUs(random_() % 5000);
    }
  }
  AdvanceUs(200000); // every background continuation ends
  CheckEveryCall();
  EXPECT_EQ(States(), std::vector<uint32_t>(kProcessors, CpuStateIdle));
  EXPECT_FALSE(AnyApActive());
  for (size_t k = 1; k < kProcessors; ++k) {
    EXPECT_EQ(sim::LocalApicDevice::Active()->run_state(k), sim::ApRunState::kHalted)
        << "processor " << k;
  }
}

} // namespace
