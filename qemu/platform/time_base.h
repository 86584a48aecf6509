// Time on the platform: the TSC rate calibrated once on the PIT, stalls on the TSC, and the timer
// driver whose tick is taken through the CPU architectural protocol's RegisterInterruptHandler.
#pragma once

#include <stdint.h>

#include "qemu/platform/uefi/cpu_arch.h"

// Programs the 8259s (all lines masked, vectors TimerVector and up) and measures the TSC against
// PIT channel 2; must run before any stall.
void CalibrateTsc();
uint64_t TscTicksPerMicrosecond();
void StallMicrosecondsOnTsc(uint64_t Microseconds);

constexpr uint8_t TimerVector = 0x68;           // IRQ0 of the master 8259
constexpr uint64_t TimerPeriodIn100ns = 100000; // 10 ms
// Registers the tick handler on TimerVector, starts PIT channel 0 and unmasks IRQ0.
EFI_STATUS StartTimerDriver(EFI_CPU_ARCH_PROTOCOL* Cpu);
uint64_t TimerTickCount();
// The local APIC ID of the processor that took the last timer tick.
uint32_t LastTimerTickApicId();
