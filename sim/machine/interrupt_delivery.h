// Delivery of an interrupt or exception to a processor, as the hardware and the driver's
// CommonInterruptEntry do it together: the IDT gate is checked, the 856-byte context is built from
// the processor's state, the handler registered for the vector is called through the driver's
// vector-table pointer, and the state the handler may change is restored by the documented rules.
// The real stubs and CommonInterruptEntry run on an emulated processor in their own test.
#pragma once

#include <cstdint>
#include <optional>

#include "driver/uefi/protocols/cpu_arch.h"
#include "sim/machine/machine.h"

namespace sim {

// What the simulator knows of the interrupted code. The general registers of host code are not
// modelled: they are 0 in the context.
struct InterruptFrame {
  uint8_t vector = 0;
  uint64_t error_code = 0; // pushed only for the exceptions that have one
  uint64_t rip = 0;
  uint64_t rsp = 0;
  // An INT n instruction rather than an event from outside the program: a fault while delivering
  // it has the EXT bit of its error code clear.
  bool software = false;
};

enum class InterruptOutcome {
  kReturned,     // a handler ran and returned (iretq)
  kNoHandler,    // no handler registered: returned at once
  kNotDelivered, // the IDT or the vector-table pointer would not let it through (a hazard)
};

struct InterruptResult {
  InterruptOutcome outcome = InterruptOutcome::kNotDelivered;
  // The vector whose handler was looked up: the raised one, or the #GP, #NP or #DF that its
  // delivery raised in its place.
  uint8_t delivered_vector = 0;
  EFI_SYSTEM_CONTEXT_X64 context{}; // as the handler left it
};

// Delivers on cpu, which must be the processor the calling thread is. A gate the processor cannot
// use (past the IDT's limit, not present, or naming no present 64-bit code segment of the loaded
// GDT) raises #GP or #NP in its place, by the rules of double faults: a contributory fault while
// delivering a contributory one is a #DF, and a fault while delivering a #DF shuts the processor
// down (a hazard; nothing is delivered). A handler that stops the
// processor does not come back: an AP's thread parks, and on the BSP BspStopped is thrown.
InterruptResult DeliverInterrupt(Processor& cpu, const InterruptFrame& frame);

} // namespace sim
