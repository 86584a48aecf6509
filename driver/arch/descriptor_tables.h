// The driver's GDT and IDT, the interrupt entry stubs, and the table of registered interrupt
// handlers that the common interrupt entry calls through.
#pragma once

#include "driver/arch/primitives.h"
#include "driver/uefi/protocols/cpu_arch.h"

constexpr UINTN InterruptVectorCount = 256;

// Handler registered for each vector, or null (filled by RegisterInterruptHandler).
extern EFI_CPU_INTERRUPT_HANDLER ExternalVectorTable[InterruptVectorCount];

constexpr UINTN GdtEntryCount = 9;

// The selectors the driver runs on once its GDT is loaded: the 64-bit code descriptor and the flat
// data descriptor that the APs' start-up code also ends on. Every IDT gate names the code one.
constexpr UINT16 DriverCodeSelector = 0x38;
constexpr UINT16 DriverDataSelector = 0x30;

// The GDT and its register image (limit 0x47 and the table's address).
extern UINT64 Gdt[GdtEntryCount];
extern DescriptorRegister GdtRegisterImage;

// One 64-bit IDT gate.
struct __attribute__((packed)) IdtGate {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT16 Attributes;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IdtGate) == 16);
static_assert(offsetof(IdtGate, Selector) == 2);
static_assert(offsetof(IdtGate, Attributes) == 4);
static_assert(offsetof(IdtGate, OffsetMiddle) == 6);
static_assert(offsetof(IdtGate, OffsetHigh) == 8);
static_assert(offsetof(IdtGate, Reserved) == 12);

// Present, DPL 0, 64-bit interrupt gate (IF cleared on entry), IST 0.
constexpr UINT16 InterruptGateAttributes = 0x8E00;

// The IDT and its register image (limit 0x0FFF and the table's address).
extern IdtGate Idt[InterruptVectorCount];
extern DescriptorRegister IdtRegisterImage;

// Each stub is a 5-byte call of CommonInterruptEntry, the 16-bit vector and a NOP.
constexpr UINTN InterruptStubSize = 8;
// Bit v set: the processor pushes an error code for exception v (8, 10-14, 17). Consulted only
// for vectors below 32.
constexpr UINT32 ErrorCodeVectorMask = 0x00027D00;

extern "C" {
// Stub 0 of the 256 stubs (interrupt_entry.nasm); stub v is InterruptStubSize * v further on.
extern const UINT8 InterruptEntryStubs[InterruptVectorCount * InterruptStubSize];
// The assembly's own pointer to ExternalVectorTable, read on every interrupt.
extern EFI_CPU_INTERRUPT_HANDLER* InterruptTablePointer;
}

// Loads the GDT register, then reloads CS with DriverCodeSelector and SS, DS and ES with
// DriverDataSelector. FS and GS keep their selectors (and the bases the platform gave them).
VOID LoadDriverGdt();
VOID SetInterruptTablePointer(EFI_CPU_INTERRUPT_HANDLER* Table);
// Fills the 256 gates with the stubs and DriverCodeSelector, then loads the IDT register.
VOID BuildIdt();
