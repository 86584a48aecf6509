// The protocols a platform supplies before the driver is dispatched (status code, platform CPU
// protocol, metronome, Data Hub, Framework HII) and the generic memory test protocol, whose later
// installation starts the driver's multiprocessor start-up.
#pragma once

#include "qemu/platform/uefi/base_types.h"

// The number of processors QEMU was started with, from its firmware configuration interface.
UINT32 BootProcessorCount();

EFI_STATUS InstallPlatformProtocols();
EFI_STATUS InstallMemoryTestProtocol();
