// The image entry point and the start-up sequence it runs on the BSP.
#pragma once

#include "driver/uefi/system_table.h"

extern "C" EFIAPI EFI_STATUS _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE* SystemTable);
EFIAPI VOID SmmBaseNotify(EFI_EVENT Event, VOID* Context);

// Fills PlatformCpuInfo from its variable, else from its GUID HOB, else leaves it zero.
VOID FillPlatformCpuInfo();

// The BSP's microcode update at entry, kept until the MP start-up gives the BSP its processor
// block, where the APs store theirs.
extern EFI_STATUS BspMicrocodeStatus;
extern UINT32 BspMicrocodeRevision;
