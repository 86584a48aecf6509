// Deadlines of the MP services on the time-stamp counter. Every non-zero time-out measures the
// counter's rate afresh (3000 microseconds of platform stall).
#include "driver/arch/primitives.h"
#include "driver/core/driver_interfaces.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/mp/mp_services.h"

// A time-out of 0 waits for ever, whatever the counter reads (a counter already past any fixed
// value would otherwise end the wait at once). A product or sum past 64 bits cannot be reached
// either, and would otherwise wrap into a deadline that has already passed.
UINT64 ComputeDeadline(UINT64 TimeoutInMicroSecs) {
  if (TimeoutInMicroSecs == 0) {
    return NoDeadline;
  }
  UINT64 Start = ReadTsc();
  UINT64 TicksPerMicrosecond = 0;
  MeasureTscFrequency(Metronome, &TicksPerMicrosecond);
  if (TicksPerMicrosecond != 0 && TimeoutInMicroSecs > (NoDeadline - Start) / TicksPerMicrosecond) {
    return NoDeadline;
  }
  return Start + TicksPerMicrosecond * TimeoutInMicroSecs;
}

BOOLEAN DeadlinePassed(UINT64 Deadline) {
  return Deadline != NoDeadline && ReadTsc() >= Deadline;
}
