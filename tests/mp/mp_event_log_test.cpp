// The simulator's event log of MP work: IPIs and the APs' run states, the procedures they ran,
// MpLock waits seen through the lock watch, CpuDataBlock State changes, time-outs and hazards,
// each on the processor it concerns and in virtual-time order.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "driver/mp/ap_dispatch.h"
#include "driver/mp/local_apic.h"
#include "sim/scenario/mp_services_action.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

using sim::MachineEvent;

// An AP procedure that takes MpLock and lets it go again.
EFIAPI void TakeMpLock(void*) {
  SpinLockAcquire(&MpRecord()->MpLock);
  SpinLockRelease(&MpRecord()->MpLock);
}

class MpEventLogTest : public test::MpServicesFixture {
protected:
  void SetUp() override {
    BringUp();
    first_ = machine().events().events().size();
  }

  std::vector<MachineEvent> Events() { return machine().events().events(); }

  // The events of one processor of the given kinds, in order.
  std::vector<MachineEvent> Of(int cpu, std::initializer_list<const char*> kinds) {
    std::vector<MachineEvent> found;
    for (const MachineEvent& event : Events()) {
      for (const char* kind : kinds) {
        if (event.sequence >= first_ && event.processor == cpu && event.kind == kind) {
          found.push_back(event);
        }
      }
    }
    return found;
  }

  uint64_t first_ = 0; // the first event after the bring-up
};

std::vector<std::string> Kinds(const std::vector<MachineEvent>& events) {
  std::vector<std::string> kinds;
  for (const MachineEvent& event : events) {
    kinds.push_back(event.kind);
  }
  return kinds;
}

TEST_F(MpEventLogTest, StartupAllApsShowsTheWakeUpAndTheProcedureOfEachAp) {
  const uint64_t start_ns = machine().clock().now_ns();
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 250);
  ASSERT_EQ(
      mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, nullptr),
      EFI_SUCCESS);
  std::vector<MachineEvent> events = Events();
  for (size_t i = 1; i < events.size(); ++i) {
    ASSERT_LE(events[i - 1].t_ns, events[i].t_ns) << "in time order";
  }
  for (const sim::ProcedureRun& run : log.runs()) {
    const int cpu = static_cast<int>(run.processor_index);
    SCOPED_TRACE("cpu " + std::to_string(cpu));
    // The INIT and the start-up IPI that reached it came from the BSP, before it left reset.
    std::vector<std::string> modes;
    for (const MachineEvent& event : events) {
      if (event.kind == "ipi" && event.t_ns >= start_ns) {
        for (const auto& target : event.detail["to"]) {
          if (target == cpu) {
            EXPECT_EQ(event.processor, 0);
            modes.push_back(event.detail["mode"]);
          }
        }
      }
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"init", "startup"}));
    std::vector<MachineEvent> lane = Of(cpu, {"ap_state", "procedure_start", "procedure_end"});
    ASSERT_EQ(Kinds(lane), (std::vector<std::string>{
                               "ap_state", "ap_state", "ap_state", "procedure_start",
                               "procedure_start", "procedure_end", "procedure_end", "ap_state"}));
    EXPECT_EQ(lane[0].detail["state"], "wait_for_sipi");
    EXPECT_EQ(lane[1].detail["state"], "starting");
    EXPECT_EQ(lane[2].detail["state"], "running");
    EXPECT_EQ(lane[3].detail["address"], reinterpret_cast<uint64_t>(RunAssignedProcedure));
    EXPECT_EQ(lane[3].detail["assigned"], reinterpret_cast<uint64_t>(sim::RecordingProcedure));
    EXPECT_EQ(lane[4].detail["name"], "record");
    EXPECT_EQ(lane[4].t_ns, run.start_ns);
    EXPECT_EQ(lane[5].t_ns, *run.end_ns);
    EXPECT_EQ(lane[5].t_ns - lane[4].t_ns, 250'000u);
    EXPECT_EQ(lane[7].detail["state"], "halted");
  }
}

// Each change of a CpuDataBlock State is one event, none when the State stays; the last one of a
// processor is the State it has now.
TEST_F(MpEventLogTest, StateChangesAreLoggedOncePerChange) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 10);
  ASSERT_EQ(mp().StartupAllAPs(&mp(), sim::RecordingProcedure, TRUE, nullptr, 0, &request, nullptr),
            EFI_SUCCESS);
  std::map<uint64_t, std::vector<std::string>> names;
  std::map<uint64_t, uint64_t> last;
  for (const MachineEvent& event : Events()) {
    if (event.kind != "state") {
      continue;
    }
    uint64_t number = event.detail["number"];
    if (last.count(number)) {
      EXPECT_EQ(event.detail["from"], last[number]);
      EXPECT_NE(event.detail["state"], last[number])
          << "processor " << number << " logged a State it already had";
    } else {
      EXPECT_TRUE(event.detail["from"].is_null());
    }
    last[number] = event.detail["state"];
    names[number].push_back(event.detail["name"]);
  }
  for (uint64_t number = 1; number < machine().processor_count(); ++number) {
    SCOPED_TRACE("processor " + std::to_string(number));
    const std::vector<std::string>& seen = names[number];
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "busy"), seen.end());
    EXPECT_EQ(seen.back(), "idle");
    EXPECT_EQ(CpuDataState(number), CpuStateIdle);
  }
}

// While the BSP holds MpLock every AP asks for it and waits (the call times out meanwhile); each
// gets it only after the one before let go, so that the log never shows two holders.
TEST_F(MpEventLogTest, MpLockWaitsAndHoldersFollowTheLockWord) {
  SpinLockAcquire(&MpRecord()->MpLock);
  sim::WaitEventRecord* done = NewWaitEvent();
  ASSERT_EQ(mp().StartupAllAPs(&mp(), TakeMpLock, FALSE, done->event, 5000, nullptr, nullptr),
            EFI_TIMEOUT);
  SpinLockRelease(&MpRecord()->MpLock);
  for (size_t k = 1; k < machine().processor_count(); ++k) {
    machine().WaitIdle(k);
  }
  AdvanceUs(1000);
  ASSERT_EQ(States(), std::vector<uint32_t>(8, CpuStateIdle)) << "every AP has finished";

  int holder = -1;
  std::set<int> waited, held;
  for (const MachineEvent& event : Events()) {
    if (event.sequence < first_) {
      continue; // the start-up's own use of MpLock
    }
    if (event.kind == "lock_request") {
      EXPECT_EQ(event.detail["lock"], "MpLock");
      if (event.processor != 0) {
        EXPECT_TRUE(event.detail["held"].get<bool>()) << "cpu " << event.processor;
        waited.insert(event.processor);
      }
    } else if (event.kind == "lock_taken") {
      EXPECT_EQ(holder, -1) << "cpu " << event.processor << " took MpLock held by " << holder;
      if (event.processor != 0) {
        EXPECT_TRUE(waited.count(event.processor)) << "taken before it was asked for";
      }
      holder = event.processor;
    } else if (event.kind == "lock_release") {
      EXPECT_EQ(holder, event.processor);
      holder = -1;
      held.insert(event.processor);
    }
  }
  EXPECT_EQ(holder, -1);
  EXPECT_EQ(held, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(MpEventLogTest, TimeoutIsMarkedOnTheBspAndOnTheApStillRunning) {
  sim::ActionResult result = sim::StartupThisApAction(
      session_->firmware(), nlohmann::json::parse(R"({"do": "startup_this_ap", "cpu": 5,
                                                    "procedure": "never_return",
                                                    "timeout_us": 5000})"));
  ASSERT_EQ(result.status, EFI_TIMEOUT);
  std::vector<int> marked;
  for (const MachineEvent& event : Events()) {
    if (event.kind == "timeout") {
      marked.push_back(event.processor);
      EXPECT_EQ(event.detail["call"], "startup_this_ap");
    }
  }
  EXPECT_EQ(marked, (std::vector<int>{0, 5}));
}

// The INIT reaches processor 2 while its procedure runs: the hazard belongs to processor 2, not
// to the BSP that sent it.
TEST_F(MpEventLogTest, HazardBelongsToTheProcessorItConcerns) {
  sim::WaitEventRecord* done = NewWaitEvent();
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 0, true);
  ASSERT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 2, done->event, 5000, &request),
            EFI_TIMEOUT);
  hazards_expected_ = true;
  SendApicIpi(ApicNoShorthand, machine().processor(2).apic_id(), 0, ApicDeliveryModeInit,
              ApicTriggerModeEdge, TRUE);
  std::vector<MachineEvent> hazards = Of(2, {"hazard"});
  ASSERT_EQ(hazards.size(), 1u);
  EXPECT_NE(hazards[0].detail["what"].get<std::string>().find("still runs driver code"),
            std::string::npos);
  EXPECT_TRUE(Of(0, {"hazard"}).empty());
}

} // namespace
