// How long the BSP waits for the APs: deadlines on the time-stamp counter, and how often it looks.
#pragma once

#include "driver/uefi/base_types.h"

// A time-out of 0, or one too long for the counter to reach, is NoDeadline, which never passes.
constexpr UINT64 NoDeadline = ~0ull;
UINT64 ComputeDeadline(UINT64 TimeoutInMicroSecs);
BOOLEAN DeadlinePassed(UINT64 Deadline);

// Time between two looks at the APs' states while a caller waits, and the period (in 100 ns
// units) of the background timers once a request has timed out.
constexpr UINTN ApPollMicroseconds = 160;
constexpr UINT64 BackgroundTimerPeriod = 160;
