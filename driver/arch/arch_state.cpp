// The mutable globals of the descriptor tables and the interrupt entry, each with who writes it and
// when; what it holds is said where it is declared. The GDT, which only the processor writes (the
// accessed bits), stays with its descriptors in gdt.cpp. The host build force-includes
// sim/driver_sections.h into every driver source, which places these in sections the simulator
// restores at each power-on.
#include "driver/arch/descriptor_tables.h"

// BuildIdt, at entry before the default exception handlers are registered.
IdtGate Idt[InterruptVectorCount];
// From the image: the IDT's limit and address, which nothing changes.
DescriptorRegister IdtRegisterImage = {sizeof(Idt) - 1, reinterpret_cast<UINT64>(Idt)};
// SetInterruptTablePointer, at entry before the IDT is built; the common interrupt entry reads it.
EFI_CPU_INTERRUPT_HANDLER* InterruptTablePointer;
// RegisterInterruptHandler, on each registration or removal of a handler.
EFI_CPU_INTERRUPT_HANDLER ExternalVectorTable[InterruptVectorCount];
