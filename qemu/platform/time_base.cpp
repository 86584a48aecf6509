// PIT channel 2 gates a one-shot count of 50 ms while the TSC runs; channel 0 then gives the
// periodic 10 ms tick on IRQ0, through the 8259 in virtual-wire mode (the local APIC's LINT0).
#include "qemu/platform/time_base.h"

#include "qemu/platform/dxe_core.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/bsp_guard.h"

namespace {

constexpr uint32_t PitFrequencyHz = 1193182;
constexpr uint32_t CalibrationMicroseconds = 50000;
constexpr uint16_t PitChannel0 = 0x40;
constexpr uint16_t PitChannel2 = 0x42;
constexpr uint16_t PitCommand = 0x43;
constexpr uint16_t PortB = 0x61;
constexpr uint16_t MasterCommand = 0x20, MasterData = 0x21, SlaveCommand = 0xA0, SlaveData = 0xA1;
constexpr uint8_t EndOfInterrupt = 0x20;

uint64_t TicksPerMicrosecond;
volatile uint64_t Ticks;
volatile uint32_t LastTickApicId = ~uint32_t(0);

void ProgramInterruptControllers() {
  hw::Out8(MasterCommand, 0x11); // ICW1: edge, cascade, ICW4 follows
  hw::Out8(SlaveCommand, 0x11);
  hw::Out8(MasterData, TimerVector);
  hw::Out8(SlaveData, TimerVector + 8);
  hw::Out8(MasterData, 0x04); // slave on IRQ2
  hw::Out8(SlaveData, 0x02);
  hw::Out8(MasterData, 0x01); // 8086 mode
  hw::Out8(SlaveData, 0x01);
  hw::Out8(MasterData, 0xFF); // everything masked until the timer driver starts
  hw::Out8(SlaveData, 0xFF);
}

EFIAPI VOID TimerInterruptHandler(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  hw::Out8(MasterCommand, EndOfInterrupt);
  Ticks = Ticks + 1;
  LastTickApicId = hw::LocalApicId();
  TimerTick(TimerPeriodIn100ns);
}

} // namespace

void CalibrateTsc() {
  ProgramInterruptControllers();
  const uint32_t Count = uint32_t(uint64_t(PitFrequencyHz) * CalibrationMicroseconds / 1000000);
  hw::Out8(PortB, uint8_t((hw::In8(PortB) & ~0x02) | 0x01)); // gate on, speaker off
  hw::Out8(PitCommand, 0xB0);                                // channel 2, lo/hi, mode 0
  hw::Out8(PitChannel2, uint8_t(Count));
  hw::Out8(PitChannel2, uint8_t(Count >> 8));
  // Restart the count by toggling the gate, then wait for OUT2 to go high.
  hw::Out8(PortB, uint8_t(hw::In8(PortB) & ~0x01));
  hw::Out8(PortB, uint8_t(hw::In8(PortB) | 0x01));
  uint64_t Start = hw::ReadTsc();
  while ((hw::In8(PortB) & 0x20) == 0) {
  }
  uint64_t End = hw::ReadTsc();
  TicksPerMicrosecond = (End - Start) / CalibrationMicroseconds;
  if (TicksPerMicrosecond == 0) {
    TicksPerMicrosecond = 1; // a stall then lasts at least as long as asked
  }
}

uint64_t TscTicksPerMicrosecond() {
  return TicksPerMicrosecond;
}

void StallMicrosecondsOnTsc(uint64_t Microseconds) {
  uint64_t Start = hw::ReadTsc();
  uint64_t Wait = Microseconds > ~uint64_t(0) / TicksPerMicrosecond
                      ? ~uint64_t(0)
                      : Microseconds * TicksPerMicrosecond;
  while (hw::ReadTsc() - Start < Wait) {
    hw::Pause();
  }
}

EFIAPI EFI_STATUS BootServicesStall(UINTN Microseconds) {
  RequireBootstrapProcessor("Stall");
  StallMicrosecondsOnTsc(Microseconds);
  return EFI_SUCCESS;
}

EFI_STATUS StartTimerDriver(EFI_CPU_ARCH_PROTOCOL* Cpu) {
  EFI_STATUS Status = Cpu->RegisterInterruptHandler(Cpu, TimerVector, TimerInterruptHandler);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  const uint32_t Divisor = uint32_t(uint64_t(PitFrequencyHz) * TimerPeriodIn100ns / 10000000);
  hw::Out8(PitCommand, 0x34); // channel 0, lo/hi, mode 2 (rate generator)
  hw::Out8(PitChannel0, uint8_t(Divisor));
  hw::Out8(PitChannel0, uint8_t(Divisor >> 8));
  hw::Out8(MasterData, 0xFE); // IRQ0 only
  return EFI_SUCCESS;
}

uint32_t LastTimerTickApicId() {
  return LastTickApicId;
}

uint64_t TimerTickCount() {
  return Ticks;
}
