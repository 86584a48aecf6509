// The driver's GDT and IDT and the table of registered interrupt handlers.
#pragma once

#include "driver/uefi/base_types.h"

constexpr UINTN InterruptVectorCount = 256;

// Handler registered for each vector, or null; the common interrupt entry calls through it.
extern VOID* ExternalVectorTable[InterruptVectorCount];

VOID LoadDriverGdt();
VOID SetInterruptTablePointer(VOID** Table);
VOID BuildIdt();
