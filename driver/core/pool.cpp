// Pool and ACPI NVS page allocation for the driver's own records.
#include "driver/core/service_layer.h"

VOID* AllocateDriverPool(UINTN Size) {
  VOID* Buffer = nullptr;
  // EfiBootServicesData pool is reclaimed once the OS takes over, so nothing needed after
  // ExitBootServices may live here.
  if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return nullptr;
  }
  return Buffer;
}

VOID* AllocateZeroedDriverPool(UINTN Size) {
  VOID* Buffer = AllocateDriverPool(Size);
  if (Buffer != nullptr) {
    BootServices->SetMem(Buffer, Size, 0);
  }
  return Buffer;
}

EFI_STATUS AllocateAcpiNvsBelow4G(UINT64 Size, EFI_PHYSICAL_ADDRESS* Address) {
  EFI_PHYSICAL_ADDRESS Memory = 0xFFFFFFFF;
  // Memory goes in as the highest acceptable address, 4 GiB - 1, and comes back as the base.
  EFI_STATUS Status = BootServices->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS,
                                                  EfiSizeToPages(Size), &Memory);
  *Address = Memory;
  // Address is written even on failure, so only the status tells.
  return Status;
}
