// The OS hand-off as a platform sees it: the platform installs the hand-off trigger protocol and
// then reads, through the S3 CPU data area and the variables, where the driver parked the APs and
// what it handed over for SMRAM. A second installation must change nothing.
#pragma once

#include "qemu/platform/uefi/base_types.h"

constexpr UINTN NoProcessor = ~UINTN(0);

// The processors as the MP services numbered them, and the AP the driver must leave out of the
// parking (NoProcessor: none), one stopped in its exception handler.
struct HandOffProcessors {
  const UINT32* ApicIdOfNumber;
  UINTN Count;
  UINTN LeftOut;
};

// Runs the hand-off and its checks; false when the hand-off could not be started (no S3 CPU data
// area, or the trigger could not be installed), so that nothing after it can rely on it.
bool RunHandOffChecks(const HandOffProcessors& Processors);
