// Framework SMM control protocol: raising a software SMI, and the I/O ports it uses.
#pragma once

#include "driver/uefi/base_types.h"

// Lays out the two SMI port registers and the member table through which a caller raises, clears
// and describes a software SMI. The asserts hold the layout, since callers find each function by
// its offset.
struct EFI_SMM_CONTROL_REGISTER {
  UINT8 SmiTriggerRegister;
  UINT8 SmiDataRegister;
};
static_assert(sizeof(EFI_SMM_CONTROL_REGISTER) == 2);

struct EFI_SMM_CONTROL_PROTOCOL {
  EFIAPI EFI_STATUS (*Trigger)(EFI_SMM_CONTROL_PROTOCOL* This, INT8* ArgumentBuffer,
                               UINTN* ArgumentBufferSize, BOOLEAN Periodic,
                               UINTN ActivationInterval);
  EFIAPI EFI_STATUS (*Clear)(EFI_SMM_CONTROL_PROTOCOL* This, BOOLEAN Periodic);
  EFIAPI EFI_STATUS (*GetRegisterInfo)(EFI_SMM_CONTROL_PROTOCOL* This,
                                       EFI_SMM_CONTROL_REGISTER* SmiRegister);
  UINTN MinimumTriggerPeriod;
};
// Trigger and Clear take 8 bytes each, so this slot is at 0x10.
static_assert(offsetof(EFI_SMM_CONTROL_PROTOCOL, GetRegisterInfo) == 0x10);
static_assert(sizeof(EFI_SMM_CONTROL_PROTOCOL) == 0x20);
