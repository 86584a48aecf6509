// The CPU architectural protocol, the x64 system context that interrupt handlers receive, and the
// handler type, in their published layouts.
#pragma once

#include "driver/uefi/base_types.h"

// Defines how the driver talks to the CPU architectural protocol and what an interrupt handler
// sees when it runs. A handler is registered through RegisterInterruptHandler for one vector; on
// an interrupt it receives the vector number and a pointer to the saved register frame. That frame
// is shared with the entry code that builds it, so its layout must agree with that code byte for
// byte, and the assertions hold every field in place. The protocol also controls interrupts,
// caches and memory attributes.
typedef INTN EFI_EXCEPTION_TYPE;

// WriteBack writes modified lines to memory, and WriteBackInvalidate also drops them. Invalidate
// drops lines without writing them, so modified data still in the cache is lost.
enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate = 0,
  EfiCpuFlushTypeWriteBack = 1,
  EfiCpuFlushTypeInvalidate = 2,
  EfiCpuMaxFlushType = 3
};

enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit = 0, EfiCpuMaxInitType = 1 };

// The interrupted processor's state, as the common interrupt entry saves it on the stack.
struct EFI_SYSTEM_CONTEXT_X64 {
  // Carries the error code for exceptions that push one, such as a page fault.
  UINT64 ExceptionData;
  // The 512-byte FXSAVE image. FXSAVE and FXRSTOR need a 16-byte aligned operand, and this field
  // sits at offset 8, so a frame used with them in place must start 8 bytes past a 16-byte
  // boundary. The type itself only guarantees 8-byte alignment.
  UINT8 FxSaveState[512];
  // Dr4 and Dr5 have no slots because they are only aliases of Dr6 and Dr7.
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  // Cr1 is a reserved register, but its slot keeps the later offsets in place. On a page fault Cr2
  // holds the address whose access failed.
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  // Each pair gives 16 bytes to a descriptor-table register whose 64-bit stored form is 10 bytes:
  // a 2-byte limit followed by an 8-byte base.
  UINT64 Gdtr[2], Idtr[2];
  // For a fault this is the faulting instruction itself, so returning without removing the cause
  // raises it again. For a trap such as a breakpoint it is the next instruction.
  UINT64 Rip;
  // Selectors are 16 bits wide but occupy full 8-byte slots.
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  // The stack grows downwards, so the lowest field is the last one pushed: Rax goes first and Rdi
  // last within this group.
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
// 8 bytes of ExceptionData, 512 of FxSaveState and 42 further 8-byte slots make 856, or 0x358.
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 0x358);
// Nearly all fields have the same width, so swapping two would leave the size unchanged. The
// separate offsets catch that.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 0x008);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 0x208);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr1) == 0x210);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr2) == 0x218);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr3) == 0x220);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr6) == 0x228);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr7) == 0x230);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 0x238);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr1) == 0x240);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr2) == 0x248);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr3) == 0x250);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr4) == 0x258);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr8) == 0x260);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 0x268);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ldtr) == 0x270);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Tr) == 0x278);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 0x280);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Idtr) == 0x290);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 0x2A0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gs) == 0x2A8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Fs) == 0x2B0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Es) == 0x2B8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ds) == 0x2C0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cs) == 0x2C8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Ss) == 0x2D0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 0x2D8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rsi) == 0x2E0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rbp) == 0x2E8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rsp) == 0x2F0);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rbx) == 0x2F8);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdx) == 0x300);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rcx) == 0x308);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rax) == 0x310);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R8) == 0x318);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R9) == 0x320);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R10) == 0x328);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R11) == 0x330);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R12) == 0x338);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R13) == 0x340);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R14) == 0x348);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R15) == 0x350);

// Passed by value: one pointer, to the context of the running architecture.
union EFI_SYSTEM_CONTEXT {
  // Only the x64 member has a typed target, since base_types.h restricts the driver to x86-64.
  VOID* SystemContextEbc;
  VOID* SystemContextIa32;
  EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
};
// At 8 bytes the union travels in a register like a bare pointer, which is what the handler's
// calling convention expects.
static_assert(sizeof(EFI_SYSTEM_CONTEXT) == 8);

// Under EFIAPI, InterruptType arrives in RCX and the context pointer in RDX. The context points at
// the live frame, so it must not be kept after the handler returns.
typedef EFIAPI VOID (*EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType,
                                                 EFI_SYSTEM_CONTEXT SystemContext);

struct EFI_CPU_ARCH_PROTOCOL {
  EFIAPI EFI_STATUS (*FlushDataCache)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                      UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
  EFIAPI EFI_STATUS (*EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFIAPI EFI_STATUS (*DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFIAPI EFI_STATUS (*GetInterruptState)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
  EFIAPI EFI_STATUS (*Init)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
  // One handler is held per vector. A null InterruptHandler removes the current one, which must
  // happen before another can be registered for that vector.
  EFIAPI EFI_STATUS (*RegisterInterruptHandler)(EFI_CPU_ARCH_PROTOCOL* This,
                                                EFI_EXCEPTION_TYPE InterruptType,
                                                EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  // TimerIndex is zero-based and must be below NumberOfTimers. TimerPeriod is in femtoseconds per
  // tick, so 1000000 means 1 ns.
  EFIAPI EFI_STATUS (*GetTimerValue)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex,
                                     UINT64* TimerValue, UINT64* TimerPeriod);
  // Attributes takes the EFI_MEMORY_ bits declared in dxe_services.h, which this header does not
  // include.
  EFIAPI EFI_STATUS (*SetMemoryAttributes)(EFI_CPU_ARCH_PROTOCOL* This,
                                           EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes);
  // The two 32-bit fields share the last 8 bytes, at 0x40 and 0x44, so the structure ends at 0x48
  // without padding.
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, EnableInterrupt) == 0x08);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DisableInterrupt) == 0x10);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, GetInterruptState) == 0x18);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, Init) == 0x20);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, RegisterInterruptHandler) == 0x28);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, GetTimerValue) == 0x30);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 0x38);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 0x40);
static_assert(offsetof(EFI_CPU_ARCH_PROTOCOL, DmaBufferAlignment) == 0x44);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 0x48);
