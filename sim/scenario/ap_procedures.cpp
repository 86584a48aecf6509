// The recording procedure, as an AP runs it.
#include "sim/scenario/ap_procedures.h"

#include <algorithm>

#include "sim/machine/machine.h"

namespace sim {

// Records when a procedure ran on each processor and how many runs overlapped. RecordingProcedure
// calls Begin, sleeps on the machine's clock and passes the index it got back to End; a mutex
// guards the shared log, and runs are only appended, so indexes stay valid. CreateWaitEvent sets
// up an event whose notification notes the time of its first signal.
size_t ProcedureLog::Begin(const ProcedureRun& run) {
  std::lock_guard lock(mutex_);
  runs_.push_back(run);
  max_running_ = std::max(max_running_, ++running_);
  return runs_.size() - 1;
}

void ProcedureLog::End(size_t index, uint64_t end_ns) {
  std::lock_guard lock(mutex_);
  runs_.at(index).end_ns = end_ns;
  --running_;
}

std::vector<ProcedureRun> ProcedureLog::runs() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller gets a consistent snapshot.
  return runs_;
}

size_t ProcedureLog::max_concurrent() const {
  std::lock_guard lock(mutex_);
  return max_running_;
}

EFIAPI void RecordingProcedure(void* Argument) {
  auto* request = static_cast<RecordingRequest*>(Argument);
  Machine& machine = *Machine::Active();
  ProcedureRun run{};
  if (request->mp_services != nullptr) {
    UINTN number = 0;
    request->mp_services->WhoAmI(request->mp_services, &number);
    run.processor_number = number;
  }
  run.processor_index = Machine::Current()->index();
  run.start_ns = machine.clock().now_ns();
  size_t index = request->log->Begin(run);
  uint64_t wake = request->never_return ? ApPacing::kNever : run.start_ns + request->duration_ns;
  // When the sleep returns false, End is not called and the run keeps counting as running.
  if (machine.SleepUntil(wake)) {
    request->log->End(index, machine.clock().now_ns());
  }
}

namespace {

EFIAPI void RecordSignal(EFI_EVENT, void* Context) {
  auto* record = static_cast<WaitEventRecord*>(Context);
  // Later signals leave the first time in place.
  if (!record->signalled) {
    record->signalled = true;
    record->signalled_ns = Machine::Active()->clock().now_ns();
  }
}

} // namespace

// The event keeps the record's address as its context, so the record has to outlive it.
EFI_STATUS CreateWaitEvent(EFI_BOOT_SERVICES* boot_services, WaitEventRecord* record) {
  return boot_services->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RecordSignal, record,
                                    &record->event);
}

} // namespace sim
