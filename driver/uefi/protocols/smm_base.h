// Framework SMM base protocol: the driver asks whether it runs in SMM, and takes SMRAM pool for
// the CPU data it hands to SMRAM, giving it back when the hand-off fails.
#pragma once

#include "driver/uefi/boot_services.h"

struct EFI_SMM_BASE_PROTOCOL {
  VOID* Register;
  VOID* UnRegister;
  VOID* Communicate;
  VOID* RegisterCallback;
  EFIAPI EFI_STATUS (*InSmm)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
  EFIAPI EFI_STATUS (*SmmAllocatePool)(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType,
                                       UINTN Size, VOID** Buffer);
  EFIAPI EFI_STATUS (*SmmFreePool)(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer);
  VOID* GetSmstLocation;
};
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, SmmAllocatePool) == 0x28);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, SmmFreePool) == 0x30);
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 0x40);
