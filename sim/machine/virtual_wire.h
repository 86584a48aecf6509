// Where the legacy interrupt controller's output goes: the firmware's timer interrupt comes from
// it, and each processor's local APIC decides whether it takes it, as the processor manuals give
// the virtual-wire configurations. The controller's INTR line is wired to the LINT0 pin of every
// processor and to pin 0 of the I/O APIC.
#pragma once

#include <cstddef>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// The processors that take an interrupt of the legacy controller now, in processor order:
// - through LINT0: a processor whose APIC is globally disabled (MSR 0x1B bit 11 clear), LINT0 then
//   being its plain INTR pin, and one whose LINT0 entry is unmasked with delivery mode ExtINT;
// - through the I/O APIC: the processor named by a physical destination in pin 0's redirection
//   entry when that is unmasked with delivery mode ExtINT and the processor's APIC is globally
//   and software enabled.
// An LVT or redirection entry with another delivery mode delivers nothing here.
std::vector<size_t> LegacyInterruptReceivers(Machine& machine);

} // namespace sim
