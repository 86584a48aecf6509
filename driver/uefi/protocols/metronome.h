// Metronome architectural protocol.
#pragma once

#include "driver/uefi/base_types.h"

struct EFI_METRONOME_ARCH_PROTOCOL {
  EFIAPI EFI_STATUS (*WaitForTick)(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);
  UINT32 TickPeriod; // in units of 100 ns
};
static_assert(offsetof(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod) == 8);
static_assert(sizeof(EFI_METRONOME_ARCH_PROTOCOL) == 16);
