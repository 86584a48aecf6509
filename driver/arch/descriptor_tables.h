// The driver's GDT and IDT and the table of registered interrupt handlers.
#pragma once

#include "driver/arch/primitives.h"

constexpr UINTN InterruptVectorCount = 256;

// Handler registered for each vector, or null; the common interrupt entry calls through it.
extern VOID* ExternalVectorTable[InterruptVectorCount];

constexpr UINTN GdtEntryCount = 9;

// The GDT and its register image (limit 0x47 and the table's address).
extern UINT64 Gdt[GdtEntryCount];
extern DescriptorRegister GdtRegisterImage;

// Loads the GDT register; no segment register is reloaded.
VOID LoadDriverGdt();
VOID SetInterruptTablePointer(VOID** Table);
VOID BuildIdt();
