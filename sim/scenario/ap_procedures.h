// Procedures that scenarios and tests hand to APs through the MP services: each records which
// processor ran it and when, and spends virtual time (a duration, or for ever) by sleeping.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "driver/uefi/boot_services.h"
#include "driver/uefi/protocols/mp_services.h"

namespace sim {

struct ProcedureRun {
  uint64_t processor_number; // as the MP services' WhoAmI gave it on the AP
  uint32_t processor_index;  // the simulated processor
  uint64_t start_ns;
  std::optional<uint64_t> end_ns; // empty while it runs, or when it never returned
};

// Every run of the procedures of one request, in the order they started. Written by the APs.
class ProcedureLog {
public:
  size_t Begin(const ProcedureRun& run);
  void End(size_t index, uint64_t end_ns);
  std::vector<ProcedureRun> runs() const;
  // The most runs that were under way at the same moment.
  size_t max_concurrent() const;

private:
  mutable std::mutex mutex_;
  std::vector<ProcedureRun> runs_;
  size_t running_ = 0;
  size_t max_running_ = 0;
};

// The argument of RecordingProcedure; it must outlive every AP that runs it.
struct RecordingRequest {
  ProcedureLog* log = nullptr;
  EFI_MP_SERVICES_PROTOCOL* mp_services = nullptr; // for WhoAmI on the AP
  uint64_t duration_ns = 0;
  bool never_return = false; // sleeps until power-off
};

// An EFI_AP_PROCEDURE: records the run, then sleeps for the request's duration.
EFIAPI void RecordingProcedure(void* Argument);

// A caller's wait event for the MP services: a notify-signal event at TPL_CALLBACK whose notify
// function records when it first ran.
struct WaitEventRecord {
  EFI_EVENT event = nullptr;
  bool signalled = false;
  uint64_t signalled_ns = 0;
};

// Creates the event through the boot services, on the BSP; the record must outlive it.
EFI_STATUS CreateWaitEvent(EFI_BOOT_SERVICES* boot_services, WaitEventRecord* record);

} // namespace sim
