// Framework SMM base protocol: the driver asks only whether it runs in SMM.
#pragma once

#include "driver/uefi/base_types.h"

struct EFI_SMM_BASE_PROTOCOL {
  VOID* Register;
  VOID* UnRegister;
  VOID* Communicate;
  VOID* RegisterCallback;
  EFIAPI EFI_STATUS (*InSmm)(EFI_SMM_BASE_PROTOCOL* This, BOOLEAN* InSmm);
  VOID* SmmAllocatePool;
  VOID* SmmFreePool;
  VOID* GetSmstLocation;
};
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 0x20);
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 0x40);
