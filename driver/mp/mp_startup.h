// The multiprocessor start-up, triggered by the installation of the generic memory test protocol.
#pragma once

#include "driver/uefi/base_types.h"

// Notification of the generic memory test protocol: it finds the protocol, which chooses the
// wake-up buffer. The start-up sequence itself is not built yet.
EFIAPI VOID MpStartupNotify(EFI_EVENT Event, VOID* Context);
