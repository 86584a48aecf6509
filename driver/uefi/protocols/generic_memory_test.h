// The generic memory test protocol, written from its published definition. The driver uses its
// installation as the trigger of multiprocessor start-up and CompatibleRangeTest to choose the AP
// wake-up page.
#pragma once

#include "driver/uefi/guids.h"

// Coverage level of MemoryTestInit: 0 ignore, 1 quick, 2 sparse, 3 extensive.
typedef UINT32 EXTENDMEM_COVERAGE_LEVEL;

struct EFI_GENERIC_MEMORY_TEST_PROTOCOL {
  EFIAPI EFI_STATUS (*MemoryTestInit)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                      EXTENDMEM_COVERAGE_LEVEL Level, BOOLEAN* RequireSoftEccInit);
  EFIAPI EFI_STATUS (*PerformMemoryTest)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                         UINT64* TestedMemorySize, UINT64* TotalMemorySize,
                                         BOOLEAN* ErrorOut, BOOLEAN IfTestAbort);
  EFIAPI EFI_STATUS (*Finished)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This);
  EFIAPI EFI_STATUS (*CompatibleRangeTest)(EFI_GENERIC_MEMORY_TEST_PROTOCOL* This,
                                           EFI_PHYSICAL_ADDRESS StartAddress, UINT64 Length);
};
static_assert(offsetof(EFI_GENERIC_MEMORY_TEST_PROTOCOL, MemoryTestInit) == 0x00);
static_assert(offsetof(EFI_GENERIC_MEMORY_TEST_PROTOCOL, PerformMemoryTest) == 0x08);
static_assert(offsetof(EFI_GENERIC_MEMORY_TEST_PROTOCOL, Finished) == 0x10);
static_assert(offsetof(EFI_GENERIC_MEMORY_TEST_PROTOCOL, CompatibleRangeTest) == 0x18);
