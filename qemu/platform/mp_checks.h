// The checks of the MP services, run once the driver has installed them: the processor count and
// contexts, WhoAmI everywhere, StartupAllAPs (single-thread and all at once) with every AP's APIC
// ID and MTRRs, the MTRRs again after another SetMemoryAttributes, and StartupThisAP with a
// time-out shorter than its procedure, and an exception on an AP reported while the others go on.
// The OS hand-off (handoff_checks.h) runs among them, on one processor too, and the APs must answer
// StartupAllAPs and StartupThisAP through the parking page afterwards.
#pragma once

#include "qemu/platform/uefi/base_types.h"

struct EFI_MP_SERVICES_PROTOCOL;

void RunMpChecks(EFI_MP_SERVICES_PROTOCOL* Mp, UINT32 PhysicalAddressBits);
