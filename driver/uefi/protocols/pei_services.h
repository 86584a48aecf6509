// The part of the PEI services table and the stall PPI that the driver uses when it is entered
// without an image handle.
#pragma once

#include "driver/uefi/system_table.h"

struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;

struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* InstallPpi;
  VOID* ReInstallPpi;
  EFIAPI EFI_STATUS (*LocatePpi)(const EFI_PEI_SERVICES** PeiServices, const EFI_GUID* Guid,
                                 UINTN Instance, EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                                 VOID** Ppi);
};
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x28);

struct EFI_PEI_STALL_PPI {
  UINTN Resolution;
  EFIAPI EFI_STATUS (*Stall)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_STALL_PPI* This,
                             UINTN Microseconds);
};
static_assert(offsetof(EFI_PEI_STALL_PPI, Stall) == 8);
