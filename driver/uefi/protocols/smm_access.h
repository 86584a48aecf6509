// Framework SMM access protocol: the map of SMRAM regions, and opening and closing each one so
// that code outside SMM may reach it.
#pragma once

#include "driver/uefi/base_types.h"

// RegionState bits of an SMRAM descriptor.
constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
constexpr UINT64 EFI_CACHEABLE = 0x00000008;
constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS_PROTOCOL {
  EFIAPI EFI_STATUS (*Open)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
  EFIAPI EFI_STATUS (*Close)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
  EFIAPI EFI_STATUS (*Lock)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex);
  // EFI_BUFFER_TOO_SMALL with the size needed when *SmramMapSize is too small.
  EFIAPI EFI_STATUS (*GetCapabilities)(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR* SmramMap);
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, GetCapabilities) == 0x18);
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, LockState) == 0x20);
static_assert(offsetof(EFI_SMM_ACCESS_PROTOCOL, OpenState) == 0x21);
