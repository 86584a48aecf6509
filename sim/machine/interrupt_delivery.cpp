// Interrupt delivery on a simulated processor: gate checks, context, handler call, restore.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/interrupt_delivery.h"
#include "sim/machine/hex_text.h"

#include <cstddef>
#include <cstring>
#include <string>

// For the driver's stubs (a gate must point at its vector's stub) and the handler table its common
// entry calls through, which the host build plays; the gate itself is read as declared below.
#include "driver/arch/descriptor_tables.h"
#include "sim/machine/segment_loads.h"

namespace sim {
namespace {

constexpr uint64_t kRflagsReserved = 1ull << 1;
constexpr uint64_t kRflagsInterrupt = 1ull << 9;
constexpr uint64_t kCr4DebuggingExtensions = 1ull << 3;
constexpr uint64_t kCr4OsFxsr = 1ull << 9;
constexpr uint16_t kGatePresent = 0x8000;
constexpr uint16_t kGateTypeMask = 0x0F00;
constexpr uint16_t kGateTypeInterrupt = 0x0E00;

// A 64-bit IDT gate as the processor reads it: the handler's offset in three parts around the
// code selector and the attributes (IST, type, DPL, present). Declared here as the processor
// manuals give it, not taken from the driver's IDT definition.
struct __attribute__((packed)) GateDescriptor {
  uint16_t OffsetLow;
  uint16_t Selector;
  uint16_t Attributes;
  uint16_t OffsetMiddle;
  uint32_t OffsetHigh;
  uint32_t Reserved;
};
static_assert(sizeof(GateDescriptor) == 16);
static_assert(offsetof(GateDescriptor, Selector) == 2);
static_assert(offsetof(GateDescriptor, Attributes) == 4);
static_assert(offsetof(GateDescriptor, OffsetMiddle) == 6);
static_assert(offsetof(GateDescriptor, OffsetHigh) == 8);

// The exceptions for which the processor pushes an error code: #DF, #TS, #NP, #SS, #GP, #PF, #AC.
constexpr uint32_t kErrorCodeExceptions =
    (1u << 8) | (1u << 10) | (1u << 11) | (1u << 12) | (1u << 13) | (1u << 14) | (1u << 17);

void Hazard(const Processor& cpu, uint8_t vector, const std::string& what) {
  if (Machine* machine = Machine::Active()) {
    machine->ReportHazard("vector " + std::to_string(vector) + " on processor " +
                          std::to_string(cpu.index()) + ": " + what);
  }
}

DescriptorRegister Image(const DescriptorRegister& reg) {
  DescriptorRegister copy;
  std::memcpy(&copy, &reg, sizeof copy);
  return copy;
}

// What the processor finds at the gate: a gate it delivers through, the fault it raises instead,
// or a gate the simulator cannot follow (reported as a hazard).
struct GateCheck {
  bool usable = false;
  uint16_t selector = 0; // the code segment the handler runs in, when usable
  std::optional<SegmentFault> fault;
};

constexpr uint8_t kDoubleFault = 8;
constexpr uint8_t kPageFault = 14;
constexpr uint16_t kErrorCodeExternal = 1;
constexpr uint16_t kErrorCodeIdt = 2;

// #DE, #TS, #NP, #SS and #GP: a second of these while delivering one is a double fault.
bool Contributory(uint8_t vector) {
  return vector == 0 || (vector >= 10 && vector <= 13);
}

// The gate must lie inside the IDT, be present and name a present 64-bit code segment of the
// loaded GDT, or the processor raises #GP or #NP. The simulator delivers only through 64-bit
// interrupt gates pointing at the vector's stub.
GateCheck CheckGate(const Processor& cpu, uint8_t vector) {
  GateCheck check;
  DescriptorRegister idtr = Image(cpu.idtr);
  const uint16_t gate_error = uint16_t(vector << 3) | kErrorCodeIdt;
  if (idtr.Base == 0) {
    Hazard(cpu, vector, "no IDT is loaded: the processor would shut down");
    return check;
  }
  if (idtr.Limit < 16u * vector + 15) {
    check.fault = SegmentFault{false, kGeneralProtection, gate_error,
                               "the gate lies past the IDT limit " + HexText(idtr.Limit)};
    return check;
  }
  GateDescriptor gate;
  std::memcpy(&gate, reinterpret_cast<const void*>(idtr.Base + 16u * vector), sizeof gate);
  if ((gate.Attributes & kGatePresent) == 0) {
    check.fault = SegmentFault{false, kSegmentNotPresent, gate_error, "the gate is not present"};
    return check;
  }
  if ((gate.Attributes & kGateTypeMask) != kGateTypeInterrupt) {
    Hazard(cpu, vector,
           "the gate is not a 64-bit interrupt gate (" + HexText(gate.Attributes) + ")");
    return check;
  }
  uint64_t offset =
      gate.OffsetLow | (uint64_t(gate.OffsetMiddle) << 16) | (uint64_t(gate.OffsetHigh) << 32);
  uint64_t stub = reinterpret_cast<uint64_t>(InterruptEntryStubs) + InterruptStubSize * vector;
  if (offset != stub) {
    Hazard(cpu, vector, "the gate points at " + HexText(offset) + ", not at the vector's stub");
    return check;
  }
  check.fault = SegmentLoadFault(cpu.gdtr, SegmentLoad::kGateCode, gate.Selector);
  if (check.fault) {
    check.fault->what = "the gate's selector " + HexText(gate.Selector) + " " + check.fault->what;
  }
  check.usable = !check.fault;
  check.selector = gate.Selector;
  return check;
}

struct Delivery {
  InterruptFrame event;
  uint16_t code_selector;
};

// Follows the faults that delivering frame raises until a gate is usable. Returns the event that
// is delivered with the gate's code selector, or nothing when the processor shuts down or the
// simulator cannot follow a gate.
std::optional<Delivery> EventDelivered(const Processor& cpu, const InterruptFrame& frame) {
  InterruptFrame event = frame;
  std::string chain;
  for (;;) {
    GateCheck check = CheckGate(cpu, event.vector);
    if (check.usable) {
      return Delivery{event, check.selector};
    }
    if (!check.fault) {
      return std::nullopt;
    }
    chain += "vector " + std::to_string(event.vector) + ": " + check.fault->what + "; ";
    // An INT n is no exception: a fault while delivering it is delivered as a first fault, with
    // EXT clear since the program itself raised the event.
    const bool int_n = event.software;
    if (!int_n && event.vector == kDoubleFault) {
      Hazard(cpu, frame.vector, chain + "a fault while delivering #DF shuts the processor down");
      return std::nullopt;
    }
    InterruptFrame next = event;
    next.software = false;
    if (!int_n && (Contributory(event.vector) || event.vector == kPageFault) &&
        Contributory(check.fault->vector)) {
      next.vector = kDoubleFault;
      next.error_code = 0;
    } else {
      next.vector = check.fault->vector;
      next.error_code = check.fault->error_code | (int_n ? 0 : kErrorCodeExternal);
    }
    event = next;
  }
}

// Steps 1-11 of the common entry: what the context holds, and the CR4, DR7 and DR6 writes.
void SaveContext(Processor& cpu, const InterruptFrame& frame, EFI_SYSTEM_CONTEXT_X64& context) {
  std::memset(&context, 0, sizeof context);
  bool error_code = frame.vector < 32 && ((kErrorCodeExceptions >> frame.vector) & 1) != 0;
  context.ExceptionData = error_code ? frame.error_code : 0;
  context.Dr0 = cpu.dr[0];
  context.Dr1 = cpu.dr[1];
  context.Dr2 = cpu.dr[2];
  context.Dr3 = cpu.dr[3];
  context.Dr7 = cpu.dr[7];
  cpu.WriteRegister("dr7", cpu.dr[7], 0);
  context.Dr6 = cpu.dr[6];
  cpu.WriteRegister("dr6", cpu.dr[6], 0);
  context.Cr0 = cpu.cr0;
  context.Cr2 = cpu.cr2;
  context.Cr3 = cpu.cr3;
  cpu.WriteRegister("cr4", cpu.cr4, cpu.cr4 | kCr4DebuggingExtensions | kCr4OsFxsr);
  context.Cr4 = cpu.cr4;
  context.Cr8 = cpu.cr8;
  context.Rflags = kRflagsReserved | (cpu.interrupt_flag ? kRflagsInterrupt : 0);
  std::memcpy(context.Gdtr, &cpu.gdtr, sizeof cpu.gdtr);
  std::memcpy(context.Idtr, &cpu.idtr, sizeof cpu.idtr);
  context.Rip = frame.rip;
  context.Gs = cpu.gs;
  context.Fs = cpu.fs;
  context.Es = cpu.es;
  context.Ds = cpu.ds;
  context.Cs = cpu.cs;
  context.Ss = cpu.ss;
  context.Rsp = frame.rsp;
}

// Steps 13-21: FS, GS, DR6 and the registers without an effect stay as they are.
void RestoreContext(Processor& cpu, const EFI_SYSTEM_CONTEXT_X64& context) {
  cpu.interrupt_flag = false;
  cpu.dr[0] = context.Dr0;
  cpu.dr[1] = context.Dr1;
  cpu.dr[2] = context.Dr2;
  cpu.dr[3] = context.Dr3;
  cpu.WriteRegister("dr7", cpu.dr[7], context.Dr7);
  cpu.WriteRegister("cr0", cpu.cr0, context.Cr0);
  cpu.cr2 = context.Cr2;
  cpu.WriteRegister("cr3", cpu.cr3, context.Cr3);
  cpu.WriteRegister("cr4", cpu.cr4, context.Cr4);
  cpu.cr8 = context.Cr8;
  ExecuteSegmentLoad(cpu, SegmentLoad::kData, "mov es", cpu.es, uint16_t(context.Es));
  ExecuteSegmentLoad(cpu, SegmentLoad::kData, "mov ds", cpu.ds, uint16_t(context.Ds));
  // IRETQ: a CS or SS it cannot load faults before it changes anything.
  const uint16_t cs = uint16_t(context.Cs), ss = uint16_t(context.Ss);
  uint16_t loaded_cs = cpu.cs, loaded_ss = cpu.ss;
  if (!ExecuteSegmentLoad(cpu, SegmentLoad::kCodeReturn, "iretq to cs", loaded_cs, cs) ||
      !ExecuteSegmentLoad(cpu, SegmentLoad::kStack, "iretq to ss", loaded_ss, ss)) {
    return;
  }
  cpu.cs = loaded_cs;
  cpu.ss = loaded_ss;
  cpu.interrupt_flag = (context.Rflags & kRflagsInterrupt) != 0;
}

} // namespace

InterruptResult DeliverInterrupt(Processor& cpu, const InterruptFrame& raised) {
  InterruptResult result;
  if (Machine* machine = Machine::Active()) {
    machine->events().Record(static_cast<int>(cpu.index()),
                             raised.vector < 32 ? "exception" : "interrupt",
                             {{"vector", raised.vector}, {"rip", raised.rip}});
  }
  std::optional<Delivery> delivered = EventDelivered(cpu, raised);
  if (!delivered) {
    return result;
  }
  const InterruptFrame& frame = delivered->event;
  result.delivered_vector = frame.vector;
  EFI_CPU_INTERRUPT_HANDLER* table = InterruptTablePointer;
  if (table == nullptr) {
    Hazard(cpu, frame.vector,
           "the vector-table pointer is not set: the entry would read address 0");
    return result;
  }
  SaveContext(cpu, frame, result.context);
  cpu.interrupt_flag = false; // an interrupt gate
  cpu.cs = delivered->code_selector;
  EFI_CPU_INTERRUPT_HANDLER handler = table[frame.vector];
  result.outcome = InterruptOutcome::kNoHandler;
  if (handler != nullptr) {
    int outer_vector = cpu.handling_vector.exchange(frame.vector);
    EFI_SYSTEM_CONTEXT system_context;
    system_context.SystemContextX64 = &result.context;
    handler(frame.vector, system_context);
    cpu.handling_vector.store(outer_vector);
    result.outcome = InterruptOutcome::kReturned;
  }
  RestoreContext(cpu, result.context);
  TakePendingInterrupts(cpu); // an IRETQ that sets the flag lets a pending interrupt in
  return result;
}

} // namespace sim
