// The image entry point and the start-up sequence it runs on the BSP.
#pragma once

#include "driver/uefi/system_table.h"

extern "C" EFIAPI EFI_STATUS _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE* SystemTable);
EFIAPI VOID SmmBaseNotify(EFI_EVENT Event, VOID* Context);
