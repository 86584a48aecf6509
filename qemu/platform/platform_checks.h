// The checks the platform runs through the protocols the driver produced, after its entry.
#pragma once

#include "qemu/platform/uefi/base_types.h"

struct EntryOutcome {
  EFI_STATUS Status;
  UINT32 PhysicalAddressBits;
};

// Runs every check and ends the run; the last check raises an exception on the BSP, whose report
// finishes it.
[[noreturn]] void RunPlatformChecks(const EntryOutcome& Outcome);
