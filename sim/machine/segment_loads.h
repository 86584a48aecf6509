// Segment-register loads as a processor in 64-bit mode at privilege level 0 checks them against
// the loaded GDT (the driver has no LDT): a MOV to DS, ES, FS or GS, a MOV to SS, the far return
// or IRETQ that reloads CS at the same privilege level, and the code segment an interrupt gate
// names. Each check gives what the processor would do instead of the load, or nothing when the
// load takes place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

enum class SegmentLoad {
  kData,       // MOV to DS, ES, FS or GS
  kStack,      // MOV to SS, or the SS of IRETQ
  kCodeReturn, // CS of a far return or IRETQ to privilege level 0
  kGateCode,   // CS of an interrupt or trap gate
};

struct SegmentFault {
  // True when the processor raises no fault but the driver's code cannot go on: a return to
  // 16- or 32-bit code (compatibility mode) or to another privilege level.
  bool cannot_continue = false;
  uint8_t vector = 0;      // 13 #GP, 11 #NP, 12 #SS
  uint16_t error_code = 0; // the selector without its RPL, or 0 for a null selector
  std::string what;
};

// The GDT the register names, read from memory.
std::optional<SegmentFault> SegmentLoadFault(const DescriptorRegister& gdtr, SegmentLoad load,
                                             uint16_t selector);
// A GDT given as its descriptors (a scenario's, before it is placed in memory).
std::optional<SegmentFault> SegmentLoadFault(const std::vector<uint64_t>& gdt, SegmentLoad load,
                                             uint16_t selector);

// Loads `selector` into `target` on the processor, or raises the fault the load would raise (the
// register then keeps its value). `instruction` names the load in the fault's text ("mov ds").
// Returns whether the load took place.
bool ExecuteSegmentLoad(Processor& cpu, SegmentLoad load, const char* instruction, uint16_t& target,
                        uint16_t selector);

} // namespace sim
