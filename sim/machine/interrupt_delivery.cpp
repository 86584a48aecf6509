// Interrupt delivery on a simulated processor: gate checks, context, handler call, restore.
#include "sim/machine/interrupt_delivery.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/arch/descriptor_tables.h"

namespace sim {
namespace {

constexpr uint64_t kRflagsReserved = 1ull << 1;
constexpr uint64_t kRflagsInterrupt = 1ull << 9;
constexpr uint64_t kCr4DebuggingExtensions = 1ull << 3;
constexpr uint64_t kCr4OsFxsr = 1ull << 9;
constexpr uint16_t kGatePresent = 0x8000;
constexpr uint16_t kGateTypeMask = 0x0F00;
constexpr uint16_t kGateTypeInterrupt = 0x0E00;
constexpr uint64_t kDescriptorPresent = 1ull << 47;
constexpr uint64_t kDescriptorCode = 1ull << 43;
constexpr uint64_t kDescriptorLongMode = 1ull << 53;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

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

// The gate must be present, a 64-bit interrupt gate, point at the vector's stub and name a
// 64-bit code segment of the loaded GDT; otherwise the processor would end in a shutdown.
bool GateLetsThrough(const Processor& cpu, uint8_t vector) {
  DescriptorRegister idtr = Image(cpu.idtr);
  if (idtr.Base == 0 || idtr.Limit < 16u * vector + 15) {
    Hazard(cpu, vector,
           "no IDT gate (IDT limit " + Hex(idtr.Limit) + "): the processor would shut down");
    return false;
  }
  IdtGate gate;
  std::memcpy(&gate, reinterpret_cast<const void*>(idtr.Base + 16u * vector), sizeof gate);
  if ((gate.Attributes & kGatePresent) == 0 ||
      (gate.Attributes & kGateTypeMask) != kGateTypeInterrupt) {
    Hazard(cpu, vector, "the gate is not a present interrupt gate (" + Hex(gate.Attributes) + ")");
    return false;
  }
  uint64_t offset =
      gate.OffsetLow | (uint64_t(gate.OffsetMiddle) << 16) | (uint64_t(gate.OffsetHigh) << 32);
  uint64_t stub = reinterpret_cast<uint64_t>(InterruptEntryStubs) + InterruptStubSize * vector;
  if (offset != stub) {
    Hazard(cpu, vector, "the gate points at " + Hex(offset) + ", not at the vector's stub");
    return false;
  }
  DescriptorRegister gdtr = Image(cpu.gdtr);
  uint64_t code = 0;
  if (gdtr.Base != 0 && gate.Selector + 7u <= gdtr.Limit) {
    std::memcpy(&code, reinterpret_cast<const void*>(gdtr.Base + (gate.Selector & ~7u)), 8);
  }
  const uint64_t wanted = kDescriptorPresent | kDescriptorCode | kDescriptorLongMode;
  if ((code & wanted) != wanted) {
    Hazard(cpu, vector,
           "the gate's selector " + Hex(gate.Selector) +
               " is not a 64-bit code segment of the loaded GDT");
    return false;
  }
  return true;
}

// Steps 1-11 of the common entry: what the context holds, and the CR4, DR7 and DR6 writes.
void SaveContext(Processor& cpu, const InterruptFrame& frame, EFI_SYSTEM_CONTEXT_X64& context) {
  std::memset(&context, 0, sizeof context);
  bool error_code = frame.vector < 32 && ((ErrorCodeVectorMask >> frame.vector) & 1) != 0;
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
  cpu.es = static_cast<uint16_t>(context.Es);
  cpu.ds = static_cast<uint16_t>(context.Ds);
  cpu.cs = static_cast<uint16_t>(context.Cs);
  cpu.ss = static_cast<uint16_t>(context.Ss);
  cpu.interrupt_flag = (context.Rflags & kRflagsInterrupt) != 0; // iretq
}

} // namespace

InterruptResult DeliverInterrupt(Processor& cpu, const InterruptFrame& frame) {
  InterruptResult result;
  if (!GateLetsThrough(cpu, frame.vector)) {
    return result;
  }
  EFI_CPU_INTERRUPT_HANDLER* table = InterruptTablePointer;
  if (table == nullptr) {
    Hazard(cpu, frame.vector,
           "the vector-table pointer is not set: the entry would read address 0");
    return result;
  }
  SaveContext(cpu, frame, result.context);
  cpu.interrupt_flag = false; // an interrupt gate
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
