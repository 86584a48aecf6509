// The driver's IDT: 256 interrupt gates, gate v pointing at stub v, all on the driver's own 64-bit
// code selector, which indexes the same descriptor in the GDT of every processor that loads this
// IDT (the APs run on a copy of it). Every handler runs on the interrupted stack (IST 0).
#include "driver/arch/descriptor_tables.h"

VOID SetInterruptTablePointer(EFI_CPU_INTERRUPT_HANDLER* Table) {
  InterruptTablePointer = Table;
}

VOID BuildIdt() {
  UINT64 Stub0 = reinterpret_cast<UINT64>(InterruptEntryStubs);
  for (UINTN Vector = 0; Vector < InterruptVectorCount; ++Vector) {
    UINT64 Stub = Stub0 + InterruptStubSize * Vector;
    IdtGate& Gate = Idt[Vector];
    Gate.OffsetLow = static_cast<UINT16>(Stub);
    Gate.Selector = DriverCodeSelector;
    Gate.Attributes = InterruptGateAttributes;
    Gate.OffsetMiddle = static_cast<UINT16>(Stub >> 16);
    Gate.OffsetHigh = static_cast<UINT32>(Stub >> 32);
  }
  LoadIdtRegister(&IdtRegisterImage);
}
