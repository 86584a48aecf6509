// Processor access primitives. The driver touches privileged processor state only through these.
// In the image each one is a few instructions of assembly (image_primitives.nasm); in the host
// build the simulator implements them against the processor the calling thread currently is.
#pragma once

#include "driver/uefi/base_types.h"

struct CpuidResult {
  UINT32 Eax;
  UINT32 Ebx;
  UINT32 Ecx;
  UINT32 Edx;
};

// Image for LGDT / LIDT / SGDT / SIDT: limit then base, packed.
struct __attribute__((packed)) DescriptorRegister {
  UINT16 Limit;
  UINT64 Base;
};
static_assert(sizeof(DescriptorRegister) == 10, "descriptor register image is 10 bytes");

typedef UINT8 SPIN_LOCK;

extern "C" {
// Model-specific registers, CPUID, time-stamp counter.
EFIAPI UINT64 ReadMsr(UINT32 Index);
EFIAPI VOID WriteMsr(UINT32 Index, UINT64 Value);
EFIAPI VOID CpuidQuery(UINT32 Leaf, CpuidResult* Result);
EFIAPI VOID CpuidQueryEx(UINT32 Leaf, UINT32 SubLeaf, CpuidResult* Result);
EFIAPI UINT64 ReadTsc(VOID);

// Cache control.
EFIAPI VOID CacheWriteBackInvalidate(VOID);
EFIAPI VOID CacheInvalidate(VOID);
EFIAPI VOID CacheDisable(VOID);
EFIAPI VOID CacheEnable(VOID);
EFIAPI UINT64 CacheDisableSaveCr4(VOID);
EFIAPI VOID CacheRestoreCr4(UINT64 SavedCr4);
EFIAPI VOID SetCr4MachineCheckEnable(VOID);

// Control and debug registers.
EFIAPI UINT64 ReadCr0(VOID);
EFIAPI VOID WriteCr0(UINT64 Value);
EFIAPI UINT64 ReadCr2(VOID);
EFIAPI UINT64 ReadCr3(VOID);
EFIAPI VOID WriteCr3(UINT64 Value);
EFIAPI UINT64 ReadCr4(VOID);
EFIAPI VOID WriteCr4(UINT64 Value);
EFIAPI UINT64 ReadDr7(VOID);
EFIAPI VOID WriteDr7(UINT64 Value);

// Interrupt flag, pause, the endless stop of a processor that must never resume.
EFIAPI VOID PauseCpu(VOID);
EFIAPI VOID InterruptsOff(VOID);
EFIAPI VOID InterruptsOn(VOID);
EFIAPI BOOLEAN InterruptsEnabled(VOID);
[[noreturn]] EFIAPI VOID StopProcessor(VOID);

// Segments and descriptor tables.
EFIAPI UINT16 ReadCodeSelector(VOID);
EFIAPI VOID LoadGdtRegister(const DescriptorRegister* Image);
// A far return to CodeSelector (the code after the call goes on in that segment), then SS, DS and
// ES loaded with DataSelector. FS and GS are not touched.
EFIAPI VOID LoadSegmentSelectors(UINT16 CodeSelector, UINT16 DataSelector);
EFIAPI VOID LoadIdtRegister(const DescriptorRegister* Image);
EFIAPI VOID StoreGdtRegister(DescriptorRegister* Image);
EFIAPI VOID StoreIdtRegister(DescriptorRegister* Image);

// Memory-mapped device registers and fixed physical addresses the driver did not allocate.
EFIAPI UINT8 MmioRead8(UINT64 Address);
EFIAPI UINT16 MmioRead16(UINT64 Address);
EFIAPI UINT32 MmioRead32(UINT64 Address);
EFIAPI VOID MmioWrite8(UINT64 Address, UINT8 Value);
EFIAPI VOID MmioWrite32(UINT64 Address, UINT32 Value);

// I/O ports.
EFIAPI VOID IoWrite8(UINT16 Port, UINT8 Value);
EFIAPI VOID IoWrite16(UINT16 Port, UINT16 Value);
EFIAPI VOID IoWrite32(UINT16 Port, UINT32 Value);

// One-byte spin lock: 0 free, anything else held. Same code in both builds (spin_lock.cpp).
EFIAPI VOID SpinLockAcquire(volatile SPIN_LOCK* Lock);
EFIAPI VOID SpinLockRelease(volatile SPIN_LOCK* Lock);
}
