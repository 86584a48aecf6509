// Bringing the GCD memory-space attributes in line with the MTRRs at start-up.
#pragma once

#include "driver/uefi/dxe_services.h"

// 1 from load until the start-up refresh has returned; while set, SetMemoryAttributes writes no
// MTRR.
extern UINT8 GcdSyncPending;

EFI_STATUS RefreshGcdFromMtrrs();

// Gives the part of every descriptor that [BaseAddress, BaseAddress + Length) covers the cache
// attribute Attribute, as far as each descriptor's capabilities allow.
EFI_STATUS SetGcdCacheAttributeForRange(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count,
                                        UINT64 BaseAddress, UINT64 Length, UINT64 Attribute);
