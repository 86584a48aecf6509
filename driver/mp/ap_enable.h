// Enabling and disabling processors, and the health each one reports.
#pragma once

#include "driver/mp/mp_system_data.h"
#include "driver/uefi/base_types.h"

// Processor n becomes idle, or disabled with the disabling status code; Cause lands in its
// DisableCause either way. Always EFI_SUCCESS.
EFI_STATUS SetApEnabled(UINT64 ProcessorNumber, BOOLEAN Enable, UINT32 Cause);
// An AP that did not answer is given up: disabled with DisableCauseFailedToStart and reported with
// a major disabling error status code.
VOID GiveUpAp(UINT64 ProcessorNumber);
// The same for the calling AP, from the exception handler before the AP stops; nothing on the BSP.
VOID GiveUpCallingAp();

// The TestStatus half of each processor's health record, which its block has no room for.
extern UINT32 HealthTestStatus[MaximumCpus];
// The processors that were enabled when the start-up had programmed the features: only these went
// through every step of it and may be enabled again. NotePreparedProcessors records them.
extern BOOLEAN PreparedAtStartup[MaximumCpus];
VOID NotePreparedProcessors();
