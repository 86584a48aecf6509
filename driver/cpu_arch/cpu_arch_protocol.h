// The CPU architectural protocol the driver produces, and its default exception handlers.
#pragma once

#include "driver/uefi/base_types.h"

EFI_STATUS RegisterDefaultExceptionHandlers();
EFI_STATUS InstallCpuArchProtocol();
