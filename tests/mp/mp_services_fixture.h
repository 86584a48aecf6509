// A booted machine whose APs are ready for the MP services: the wake-up buffer prepared with the
// driver's own functions, every processor's block filled as the MP start-up leaves it (numbered
// in the simulator's processor order, each idle), the start-up code set to run the procedure
// runner, the two background timers created and the protocol installed.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "driver/core/service_layer.h"
#include "driver/mp/mp_services.h"
#include "driver/processor/processor_identification.h"
#include "driver/uefi/guids.h"
#include "sim/machine/local_apic.h"
#include "sim/scenario/ap_procedures.h"
#include "tests/mp/wake_up_fixture.h"

namespace test {

class MpServicesFixture : public WakeUpFixture {
protected:
  void BringUp(const std::string& overrides = "{}") {
    Boot(overrides);
    BringUpBooted();
  }

  void BringUpBooted() {
    sim::Machine& machine = session_->machine();
    const size_t count = machine.processor_count();
    Prepare(count, 0);
    page().Data.BistCollect = 0;
    page().Data.ApProcedure = reinterpret_cast<uint64_t>(RunAssignedProcedure);
    S3Structure->StartupVector = buffer_;
    MpSystemDataRecord* record = MpRecord();
    ASSERT_NE(record, nullptr);
    record->NumberOfCpus = count;
    record->MaximumNumberOfCpus = count;
    record->BspNumber = 0;
    for (size_t k = 0; k < count; ++k) {
      CpuDataBlock& block = record->CpuData[k];
      uint32_t apic_id = machine.processor(k).apic_id();
      block.ApicId = apic_id;
      block.State = CpuStateIdle;
      block.NumberOfCores = 2;
      block.NumberOfThreads = 2;
      auto* identification =
          reinterpret_cast<ProcessorIdentification*>(block.ProcessorIdentification);
      identification->Package = machine.processor(k).package();
      uint32_t location[4] = {machine.processor(k).package(), 0, uint32_t(k / 2), uint32_t(k % 2)};
      std::memcpy(block.Location, location, sizeof location);
      if (k > 0) {
        page().Data.ApTable[apic_id].Number = uint32_t(k);
      }
    }
    EFI_EVENT all = nullptr, one = nullptr;
    ASSERT_EQ(BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                        AllApsTimerNotify, nullptr, &all),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                        ThisApTimerNotify, nullptr, &one),
              EFI_SUCCESS);
    record->CheckAllApsEvent = reinterpret_cast<uint64_t>(all);
    record->CheckThisApEvent = reinterpret_cast<uint64_t>(one);
    ASSERT_EQ(session_->firmware().InstallProtocol(EFI_MP_SERVICES_PROTOCOL_GUID,
                                                   const_cast<EFI_MP_SERVICES_PROTOCOL*>(&mp())),
              EFI_SUCCESS);
  }

  EFI_MP_SERVICES_PROTOCOL& mp() {
    return const_cast<EFI_MP_SERVICES_PROTOCOL&>(MpServicesProtocol);
  }
  sim::Machine& machine() { return session_->machine(); }
  uint64_t now_us() { return machine().clock().now_ns() / 1000; }
  // Time passes on the BSP as the firmware's timer would let it: background timers fire.
  void AdvanceUs(uint64_t us) { session_->firmware().AdvanceClock(us * 1000); }

  // A recording request of the given length.
  sim::RecordingRequest Recording(sim::ProcedureLog& log, uint64_t duration_us,
                                  bool never_return = false) {
    return sim::RecordingRequest{&log, &mp(), duration_us * 1000, never_return};
  }

  // INIT IPIs that reached processor k so far.
  size_t InitsTo(size_t k) {
    size_t inits = 0;
    for (const sim::IpiRecord& ipi : sim::LocalApicDevice::Active()->ipis()) {
      if (((ipi.icr_low >> 8) & 7) == 5 &&
          std::find(ipi.targets.begin(), ipi.targets.end(), k) != ipi.targets.end()) {
        inits++;
      }
    }
    return inits;
  }
  size_t IpiCount() { return sim::LocalApicDevice::Active()->ipis().size(); }

  sim::WaitEventRecord* NewWaitEvent() {
    wait_events_.push_back(std::make_unique<sim::WaitEventRecord>());
    EXPECT_EQ(sim::CreateWaitEvent(BootServices, wait_events_.back().get()), EFI_SUCCESS);
    return wait_events_.back().get();
  }

  // Every AP's state, in processor-number order, BSP included.
  std::vector<uint32_t> States() {
    std::vector<uint32_t> states;
    for (size_t k = 0; k < machine().processor_count(); ++k) {
      states.push_back(CpuDataState(k));
    }
    return states;
  }

  std::vector<std::unique_ptr<sim::WaitEventRecord>> wait_events_;
};

// Processor numbers of a log's runs, in the order they started.
inline std::vector<uint64_t> RanOn(const sim::ProcedureLog& log) {
  std::vector<uint64_t> numbers;
  for (const sim::ProcedureRun& run : log.runs()) {
    numbers.push_back(run.processor_number);
  }
  return numbers;
}

} // namespace test
