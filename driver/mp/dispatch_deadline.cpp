// Deadlines of the MP services on the time-stamp counter. Every non-zero time-out measures the
// counter's rate afresh (3000 microseconds of platform stall).
#include "driver/arch/primitives.h"
#include "driver/core/driver_interfaces.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/mp/dispatch_deadline.h"

// A time-out of 0 waits for ever, whatever the counter reads (a counter already past any fixed
// value would otherwise end the wait at once). A product or sum past 64 bits cannot be reached
// either, and would otherwise wrap into a deadline that has already passed. The ticks are counted
// over the whole measurement, not per microsecond, so that a counter slower than 1 MHz still gives
// a deadline that far ahead (rounded up: at least one tick).
UINT64 ComputeDeadline(UINT64 TimeoutInMicroSecs) {
  if (TimeoutInMicroSecs == 0) {
    return NoDeadline;
  }
  UINT64 Start = ReadTsc();
  UINT64 Ticks = 0;
  MeasureTscTicks(Metronome, &Ticks);
  // Timeout = Whole × window + Part: Whole × Ticks may pass 64 bits, Part × Ticks may not.
  UINT64 Whole = TimeoutInMicroSecs / TscMeasurementMicroseconds;
  UINT64 Part = TimeoutInMicroSecs % TscMeasurementMicroseconds;
  UINT64 WholeTicks = 0;
  if (Ticks != 0 && (Ticks > (NoDeadline - 1) / TscMeasurementMicroseconds ||
                     __builtin_mul_overflow(Whole, Ticks, &WholeTicks))) {
    return NoDeadline;
  }
  UINT64 Span =
      WholeTicks + (Part * Ticks + TscMeasurementMicroseconds - 1) / TscMeasurementMicroseconds;
  if (Span < WholeTicks || Span > NoDeadline - 1 - Start) {
    return NoDeadline;
  }
  return Start + Span;
}

BOOLEAN DeadlinePassed(UINT64 Deadline) {
  return Deadline != NoDeadline && ReadTsc() >= Deadline;
}
