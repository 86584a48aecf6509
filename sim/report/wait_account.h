// An account of a stretch of virtual time, read from the event log: how much of it each kind of
// wait that the driver's interfaces prescribe took, and what is left, which is the driver's own
// (polls that look later than the condition they wait for came true, time spent with no such wait).
//
// The kinds, and the events they are read from:
// - the counting wait: the BSP's first boot-services stall after a start-up IPI to all other
//   processors that is not part of an IPI's own waits;
// - the BSP's rate measurement: a platform stall of the BSP before its first IPI;
// - the APs' rate measurements: platform stalls of the APs inside their start-up procedure;
// - the IPI waits: the boot-services stalls of the BSP that follow an IPI it sends, up to two (the
//   sender's delivery check and its settling wait), grouped into those of IPIs to all other
//   processors (the start-up's wake-ups) and those of each pass that hands one procedure to APs one
//   by one (named by the procedure the AP then runs);
// - the rate measurements of bounded calls: the BSP's later platform stalls, named by the pass
//   whose hand-overs follow;
// - the APs' waits inside the procedures of the passes: their platform stalls there.
// Where waits overlap, a wait of the BSP counts before one of an AP, and an AP's before the BSP's
// polls; the BSP's other stalls are its polls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/event_log.h"

namespace sim {

struct WaitKind {
  std::string name;
  uint64_t count = 0;   // the waits (or IPIs) of the kind
  uint64_t ns = 0;      // the time the kind accounts for, overlaps with earlier kinds left out
  uint64_t full_ns = 0; // the waits' own durations added up, overlaps included
};

struct WaitAccount {
  uint64_t total_ns = 0;
  std::vector<WaitKind> kinds;    // in the order of their first wait
  uint64_t poll_overshoot_ns = 0; // the BSP polling while nothing it waits for goes on
  uint64_t unwaited_ns = 0;       // time that no stall of the BSP covers

  uint64_t RemainderNs() const { return poll_overshoot_ns + unwaited_ns; }
  // The kind of this name, or nullptr.
  const WaitKind* Find(const std::string& name) const;
};

// The account of [begin_ns, end_ns) from the events recorded from `first_sequence` on, `bsp` being
// the BSP's processor index.
WaitAccount AccountWaits(const std::vector<MachineEvent>& events, uint64_t first_sequence,
                         uint64_t begin_ns, uint64_t end_ns, int bsp);

// The kind names the account gives.
constexpr const char* kCountingWait = "counting wait";
constexpr const char* kBspRateMeasurement = "rate measurement of the BSP";
constexpr const char* kApRateMeasurements = "rate measurements of the APs";
constexpr const char* kWakeUpIpiWaits = "IPI waits of the start-up's wake-ups";
// Followed by the procedure's name.
constexpr const char* kHandOverIpiWaitsOf = "IPI waits of the hand-overs of ";
constexpr const char* kBoundedCallMeasurementBefore = "rate measurement of the bounded call of ";
constexpr const char* kApWaitsInside = "APs' waits inside ";

} // namespace sim
