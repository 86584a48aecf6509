// The state a processor is left in by RESET (power-on) and by INIT, as the processor manuals'
// tables of the processor state after power-up, reset or INIT give it: real mode at the reset
// vector with interrupts off, the control registers, EFER, GDTR, IDTR and the debug registers
// reset. INIT keeps what RESET does not: CR0's cache-control bits, every other MSR (the MTRRs
// among them), the loaded microcode and the time-stamp counter.
#pragma once

#include "sim/machine/machine.h"

namespace sim {

// Power-on or RESET: caching disabled (CR0 0x60000010) and EFER 0. The MSRs keep the values the
// processor model gives them at power-on.
void EnterResetState(Processor& cpu);

// INIT: CR0 0x60000010 but with CD and NW as they were, EFER 0, all other MSRs unchanged.
void EnterInitState(Processor& cpu);

} // namespace sim
