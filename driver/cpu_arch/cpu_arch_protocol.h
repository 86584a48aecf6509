// The EFI_CPU_ARCH_PROTOCOL the driver produces: one constant instance, its members, the
// driver's record of the interrupt state and the time-stamp-counter rate measurement.
#pragma once

#include "driver/uefi/protocols/cpu_arch.h"
#include "driver/uefi/protocols/metronome.h"

// The instance installed by the entry, in the image's read-only data.
extern const EFI_CPU_ARCH_PROTOCOL CpuArchProtocol;

// Installs CpuArchProtocol on a new handle.
EFI_STATUS InstallCpuArchProtocol();

// Whether interrupts were last enabled (1) or disabled (0) through the protocol: one value for
// the whole system, never read back from a processor's interrupt flag.
extern BOOLEAN InterruptState;

EFIAPI EFI_STATUS FlushDataCache(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                 UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
EFIAPI EFI_STATUS EnableInterrupt(EFI_CPU_ARCH_PROTOCOL* This);
EFIAPI EFI_STATUS DisableInterrupt(EFI_CPU_ARCH_PROTOCOL* This);
EFIAPI EFI_STATUS GetInterruptState(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
EFIAPI EFI_STATUS Init(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
EFIAPI EFI_STATUS RegisterInterruptHandler(EFI_CPU_ARCH_PROTOCOL* This,
                                           EFI_EXCEPTION_TYPE InterruptType,
                                           EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
EFIAPI EFI_STATUS GetTimerValue(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex, UINT64* TimerValue,
                                UINT64* TimerPeriod);

// True when the SMM base protocol is known and says the processor runs in SMM.
BOOLEAN RunningInSmm();

// Ticks of the time-stamp counter per microsecond, over a 3000-microsecond platform stall.
EFI_STATUS MeasureTscFrequency(EFI_METRONOME_ARCH_PROTOCOL* Metronome, UINT64* TicksPerMicrosecond);
// The counter's ticks over one platform stall of TscMeasurementMicroseconds: the finer measure a
// counter slower than 1 MHz needs (it makes 0 ticks per microsecond).
constexpr UINT64 TscMeasurementMicroseconds = 3000;
EFI_STATUS MeasureTscTicks(EFI_METRONOME_ARCH_PROTOCOL* Metronome, UINT64* Ticks);

// The default exception handler on its 17 vectors, registered through This with interrupts
// disabled first.
EFI_STATUS RegisterDefaultExceptionHandlers(EFI_CPU_ARCH_PROTOCOL* This);
