// Mode switches with the processor's own checks.
#include "sim/machine/mode_switch.h"

#include "sim/machine/control_registers.h"
#include "sim/machine/segment_descriptor.h"

namespace sim {
namespace {

uint64_t Efer(const Processor& cpu) {
  return cpu.Msr(kEferMsr).value_or(0);
}

bool LongModeActive(const Processor& cpu) {
  return (Efer(cpu) & kEferLongModeActive) != 0;
}

} // namespace

std::string MoveToCr0(Processor& cpu, uint64_t value) {
  if ((value >> 32) != 0) {
    return "setting reserved bits 63-32 of CR0";
  }
  if ((value & kCr0Paging) != 0 && (value & kCr0ProtectionEnable) == 0) {
    return "setting CR0.PG without CR0.PE";
  }
  if ((value & kCr0NotWriteThrough) != 0 && (value & kCr0CacheDisable) == 0) {
    return "setting CR0.NW without CR0.CD";
  }
  // Only a change of PG from 0 to 1 counts, so rewriting CR0 with paging already on neither
  // repeats the PAE check nor touches EFER.
  const bool enables_paging = (value & kCr0Paging) != 0 && (cpu.cr0 & kCr0Paging) == 0;
  const uint64_t efer = Efer(cpu);
  if (enables_paging && (efer & kEferLongModeEnable) != 0 &&
      (cpu.cr4 & kCr4PhysicalAddressExtension) == 0) {
    return "enabling paging with EFER.LME set and CR4.PAE clear";
  }
  cpu.WriteRegister("cr0", cpu.cr0, value);
  if ((value & kCr0Paging) == 0) {
    // LME stays set here, so a later write that sets PG again reactivates long mode.
    cpu.SetMsr(kEferMsr, efer & ~kEferLongModeActive);
  } else if (enables_paging && (efer & kEferLongModeEnable) != 0) {
    cpu.SetMsr(kEferMsr, efer | kEferLongModeActive);
  }
  return "";
}

std::string MoveToCr4(Processor& cpu, uint64_t value) {
  if (LongModeActive(cpu) && (value & kCr4PhysicalAddressExtension) == 0) {
    return "clearing CR4.PAE while long mode is active";
  }
  cpu.WriteRegister("cr4", cpu.cr4, value);
  return "";
}

std::string WriteEfer(Processor& cpu, uint64_t value) {
  const uint64_t efer = Efer(cpu);
  if ((cpu.cr0 & kCr0Paging) != 0 && ((value ^ efer) & kEferLongModeEnable) != 0) {
    return "changing EFER.LME while paging is on";
  }
  // LMA comes from the current EFER whatever the caller passes, so writing back an older value can
  // neither start nor end long mode.
  cpu.ExecuteWrmsr(kEferMsr, (value & ~kEferLongModeActive) | (efer & kEferLongModeActive));
  return "";
}

const char* CodeModeName(CodeMode mode) {
  switch (mode) {
  case CodeMode::kReal:
    return "real mode";
  case CodeMode::kProtected16:
    return "16-bit protected mode";
  case CodeMode::kProtected32:
    return "32-bit protected mode";
  case CodeMode::kCompatibility:
    return "compatibility mode";
  case CodeMode::k64Bit:
    return "64-bit mode";
  case CodeMode::kFault:
    break;
  }
  return "a fault on the segment load";
}

CodeMode ModeAfterFarJump(const Processor& cpu, uint16_t selector) {
  if ((cpu.cr0 & kCr0ProtectionEnable) == 0) {
    return CodeMode::kReal;
  }
  const std::optional<uint64_t> found = GdtDescriptor(cpu.gdtr, selector);
  if (!found) {
    return CodeMode::kFault;
  }
  const uint64_t descriptor = *found;
  const uint64_t code = kDescriptorPresent | kDescriptorCodeOrData | kDescriptorCode;
  // Comparing with the whole mask matters: a present data segment has two of the three bits and
  // must still fault.
  if ((descriptor & code) != code) {
    return CodeMode::kFault;
  }
  const bool long_bit = (descriptor & kDescriptorLong) != 0;
  const bool default32 = (descriptor & kDescriptorDefault32) != 0;
  if (LongModeActive(cpu)) {
    if (long_bit && default32) {
      return CodeMode::kFault; // L with D set is reserved
    }
    return long_bit ? CodeMode::k64Bit : CodeMode::kCompatibility;
  }
  // Outside long mode the L bit is not consulted; D alone picks the width.
  return default32 ? CodeMode::kProtected32 : CodeMode::kProtected16;
}

} // namespace sim
