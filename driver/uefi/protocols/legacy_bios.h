// Framework legacy BIOS protocol. The driver uses only its presence and CopyLegacyRegion; the
// members before it are kept as pointers so that the layout matches the published interface.
#pragma once

#include "driver/uefi/base_types.h"

struct EFI_LEGACY_BIOS_PROTOCOL {
  VOID* Int86;
  VOID* FarCall86;
  VOID* CheckPciRom;
  VOID* InstallPciRom;
  VOID* LegacyBoot;
  VOID* UpdateKeyboardLedStatus;
  VOID* GetBbsInfo;
  VOID* ShadowAllLegacyOproms;
  VOID* PrepareToBootEfi;
  VOID* GetLegacyRegion;
  // Copies into the legacy region; EFI_ACCESS_DENIED when the destination lies outside it.
  EFIAPI EFI_STATUS (*CopyLegacyRegion)(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN LegacyMemorySize,
                                        VOID* LegacyMemoryAddress, VOID* LegacyMemorySourceAddress);
  VOID* BootUnconventionalDevice;
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, CopyLegacyRegion) == 0x50);
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 0x60);
