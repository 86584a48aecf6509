// The CPU architectural protocol as PI publishes it and the platform calls it, with the x64
// processor context an interrupt handler receives (UEFI, EFI_SYSTEM_CONTEXT_X64).
#pragma once

#include "qemu/platform/uefi/base_types.h"

// Fixes the binary layouts that pass between the platform and the CPU driver. The platform
// registers a handler by vector through the protocol; the handler then receives the vector and a
// union whose x64 member points to the saved registers. Both sides must agree on each offset and
// on the Microsoft calling convention, so the size and offset checks stop the build when a member
// is added, resized or moved.
typedef INTN EFI_EXCEPTION_TYPE;

// The 512-byte FXSAVE image.
struct EFI_FX_SAVE_STATE_X64 {
  UINT8 Bytes[512];
};

struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  // The image starts at offset 8, while FXSAVE needs a 16-byte boundary, so it can be saved in
  // place only if the context itself starts 8 bytes past such a boundary.
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  // Two words each, because a descriptor-table register holds a 64-bit base and a 16-bit limit.
  UINT64 Gdtr[2], Idtr[2];
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
// The offsets add up from the top: 8 + 512 puts Dr0 at 520, six debug registers put Cr0 at 568,
// six control registers put Rflags at 616, and seven more words put Rip at 672 and the next field
// after it.
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 568);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 616);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 728);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R8) == 792);

// The members share one pointer's storage, so the union is passed like a plain pointer; x64
// handlers read SystemContextX64.
union EFI_SYSTEM_CONTEXT {
  VOID* SystemContextEbc;
  VOID* SystemContextIa32;
  EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
};

typedef EFIAPI VOID (*EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType,
                                                 EFI_SYSTEM_CONTEXT SystemContext);

// The fixed 32-bit type keeps the argument's width independent of the compiler, and the order
// gives the values 0, 1 and 2.
enum EFI_CPU_FLUSH_TYPE : UINT32 {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate
};
enum EFI_CPU_INIT_TYPE : UINT32 { EfiCpuInit };

struct EFI_CPU_ARCH_PROTOCOL {
  EFIAPI EFI_STATUS (*FlushDataCache)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                      UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
  EFIAPI EFI_STATUS (*EnableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFIAPI EFI_STATUS (*DisableInterrupt)(EFI_CPU_ARCH_PROTOCOL* This);
  EFIAPI EFI_STATUS (*GetInterruptState)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
  EFIAPI EFI_STATUS (*Init)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
  EFIAPI EFI_STATUS (*RegisterInterruptHandler)(EFI_CPU_ARCH_PROTOCOL* This,
                                                EFI_EXCEPTION_TYPE InterruptType,
                                                EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
  EFIAPI EFI_STATUS (*GetTimerValue)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex,
                                     UINT64* TimerValue, UINT64* TimerPeriod);
  EFIAPI EFI_STATUS (*SetMemoryAttributes)(EFI_CPU_ARCH_PROTOCOL* This,
                                           EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes);
  UINT32 NumberOfTimers;
  UINT32 DmaBufferAlignment;
};
// Eight function pointers take 64 bytes and the two 32-bit fields 8 more, 72 = 0x48.
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 0x48);
