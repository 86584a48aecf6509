// Bringing the GCD memory-space attributes in line with the MTRRs at start-up.
#pragma once

#include "driver/uefi/base_types.h"

// 1 from load until the start-up refresh has returned; while set, SetMemoryAttributes writes no
// MTRR.
extern UINT8 GcdSyncPending;

EFI_STATUS RefreshGcdFromMtrrs();
