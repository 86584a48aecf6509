// Processor mode switches as the processor checks them: the control-register and EFER writes that
// enter protected and long mode, and the mode a far jump to a code segment leaves the processor
// in. Each write either takes effect, as the instruction would, or returns the reason the
// processor would raise #GP instead (and changes nothing).
#pragma once

#include <string>

#include "sim/machine/machine.h"

namespace sim {

// MOV to CR0. #GP for bits 63-32, PG without PE, NW without CD, and PG set with EFER.LME while
// CR4.PAE is clear. Setting PG with LME activates long mode (EFER.LMA); clearing PG ends it.
std::string MoveToCr0(Processor& cpu, uint64_t value);
// MOV to CR4. #GP for clearing PAE while long mode is active.
std::string MoveToCr4(Processor& cpu, uint64_t value);
// WRMSR to EFER. #GP for changing LME while paging is on; LMA is the processor's own and is kept.
std::string WriteEfer(Processor& cpu, uint64_t value);

enum class CodeMode {
  kReal,
  kProtected16,
  kProtected32,
  kCompatibility, // 16- or 32-bit code inside long mode
  k64Bit,
  kFault, // the selector names no present code segment of the loaded GDT: #GP or #NP
};
const char* CodeModeName(CodeMode mode);

// The mode in which the code at the target of a far jump to this selector runs. In real mode the
// selector is a paragraph number and the descriptor table is not read.
CodeMode ModeAfterFarJump(const Processor& cpu, uint16_t selector);

} // namespace sim
