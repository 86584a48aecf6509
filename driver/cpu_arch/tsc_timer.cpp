// The protocol's one timer, the time-stamp counter, and the measurement of its rate over a stall
// of the platform CPU protocol. The rate is measured afresh on every request; nothing is cached.
#include "driver/arch/primitives.h"
#include "driver/core/driver_interfaces.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/platform/platform_cpu_protocol.h"

namespace {

constexpr UINT64 FemtosecondsPerMicrosecond = 1000000000;

} // namespace

EFI_STATUS MeasureTscTicks(EFI_METRONOME_ARCH_PROTOCOL* MetronomeArgument, UINT64* Ticks) {
  if (MetronomeArgument == nullptr || Ticks == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Ticks = 0;
  // The wait is the platform's: without its protocol there is nothing to measure against.
  if (PlatformCpuProtocol == nullptr) {
    return EFI_NOT_READY;
  }
  BOOLEAN WereEnabled = FALSE;
  GetInterruptState(nullptr, &WereEnabled);
  if (WereEnabled) {
    DisableInterrupt(nullptr);
  }
  UINT64 Start = ReadTsc();
  PlatformStall(TscMeasurementMicroseconds);
  UINT64 End = ReadTsc();
  if (WereEnabled) {
    EnableInterrupt(nullptr);
  }
  *Ticks = End - Start;
  return EFI_SUCCESS;
}

EFI_STATUS MeasureTscFrequency(EFI_METRONOME_ARCH_PROTOCOL* MetronomeArgument,
                               UINT64* TicksPerMicrosecond) {
  if (MetronomeArgument == nullptr || TicksPerMicrosecond == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Ticks = 0;
  EFI_STATUS Status = MeasureTscTicks(MetronomeArgument, &Ticks);
  *TicksPerMicrosecond = Ticks / TscMeasurementMicroseconds;
  return Status;
}

// A period that cannot be measured yet (no metronome or platform protocol located) is
// EFI_NOT_READY, and a counter that did not advance over the stall is EFI_DEVICE_ERROR; in both
// cases TimerValue holds the counter and TimerPeriod is left unwritten.
EFIAPI EFI_STATUS GetTimerValue(EFI_CPU_ARCH_PROTOCOL*, UINT32 TimerIndex, UINT64* TimerValue,
                                UINT64* TimerPeriod) {
  if (TimerValue == nullptr || TimerIndex != 0) {
    return EFI_INVALID_PARAMETER;
  }
  *TimerValue = ReadTsc();
  if (TimerPeriod == nullptr) {
    return EFI_SUCCESS;
  }
  UINT64 TicksPerMicrosecond = 0;
  if (EFI_ERROR(MeasureTscFrequency(Metronome, &TicksPerMicrosecond))) {
    return EFI_NOT_READY;
  }
  if (TicksPerMicrosecond == 0) {
    return EFI_DEVICE_ERROR;
  }
  *TimerPeriod = FemtosecondsPerMicrosecond / TicksPerMicrosecond;
  return EFI_SUCCESS;
}
