// RESET and INIT state of a processor. Neither is a register write of the processor's own, so
// neither appears in its logs of control-register and MSR writes.
#include "sim/machine/reset_state.h"

#include "sim/machine/control_registers.h"

namespace sim {
namespace {

constexpr uint64_t kCr0CacheControl = kCr0CacheDisable | kCr0NotWriteThrough;
constexpr uint16_t kResetCodeSelector = 0xF000; // CS base 0xFFFF0000, IP 0xFFF0
constexpr uint64_t kDr6Reset = 0xFFFF0FF0;
constexpr uint64_t kDr7Reset = 0x400;
constexpr uint16_t kRealModeTableLimit = 0xFFFF;

void EnterRealModeAtResetVector(Processor& cpu, uint64_t cr0) {
  cpu.cr0 = cr0;
  cpu.cr2 = cpu.cr3 = cpu.cr4 = 0;
  cpu.cr8 = 0; // the task priority, which the local APIC's reset clears too
  cpu.SetMsr(kEferMsr, 0);
  cpu.interrupt_flag = false; // RFLAGS 0x2
  cpu.gdtr = DescriptorRegister{kRealModeTableLimit, 0};
  cpu.idtr = DescriptorRegister{kRealModeTableLimit, 0};
  cpu.cs = kResetCodeSelector;
  cpu.ds = cpu.es = cpu.fs = cpu.gs = cpu.ss = 0;
  cpu.dr[0] = cpu.dr[1] = cpu.dr[2] = cpu.dr[3] = 0;
  cpu.dr[6] = kDr6Reset;
  cpu.dr[7] = kDr7Reset;
}

} // namespace

void EnterResetState(Processor& cpu) {
  EnterRealModeAtResetVector(cpu, kCr0CacheControl | kCr0ExtensionType);
}

void EnterInitState(Processor& cpu) {
  EnterRealModeAtResetVector(cpu, (cpu.cr0 & kCr0CacheControl) | kCr0ExtensionType);
}

} // namespace sim
