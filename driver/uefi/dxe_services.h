// PI DXE services table and the GCD memory-space descriptor.
#pragma once

#include "driver/uefi/system_table.h"

// Describes the DXE services table and the records through which firmware reports its map of the
// physical address space. The driver can read one descriptor or the whole map, then change the
// attributes of a range; the other services are untyped pointers that only preserve offsets. The
// attribute bits at the end are the values carried by the descriptors and passed back to the set
// call.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeMaximum = 6,
};

struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities holds the attributes the range can support, while Attributes holds those set now.
  UINT64 Capabilities;
  UINT64 Attributes;
  // Four bytes of padding follow this 32-bit field, which puts ImageHandle at 40 and the total at
  // 56.
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities) == 16);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);

struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* AddMemorySpace;
  VOID* AllocateMemorySpace;
  VOID* FreeMemorySpace;
  VOID* RemoveMemorySpace;
  EFIAPI EFI_STATUS (*GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
  EFIAPI EFI_STATUS (*SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                UINT64 Attributes);
  // The firmware allocates the array, and the caller frees it with FreePool.
  EFIAPI EFI_STATUS (*GetMemorySpaceMap)(UINTN* NumberOfDescriptors,
                                         EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);
  VOID* AddIoSpace;
  VOID* AllocateIoSpace;
  VOID* FreeIoSpace;
  VOID* RemoveIoSpace;
  VOID* GetIoSpaceDescriptor;
  VOID* GetIoSpaceMap;
  VOID* Dispatch;
  VOID* Schedule;
  VOID* Trust;
  VOID* ProcessFirmwareVolume;
  VOID* SetMemorySpaceCapabilities;
};
static_assert(offsetof(DXE_SERVICES, AddMemorySpace) == 0x18);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceMap) == 0x48);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceCapabilities) == 0xA0);
// 24 header bytes plus 18 pointers of 8 bytes make 168, or 0xA8.
static_assert(sizeof(DXE_SERVICES) == 0xA8);

// Memory attributes of the GCD map and of SetMemoryAttributes.
constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
// WP, RP and XP are restrictions: setting one forbids writes, reads or execution respectively.
constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;
// Evaluates to 0x1F. Clear these bits before setting a new cache type, so that two types are never
// requested together; the protection bits lie outside the mask.
constexpr UINT64 EFI_MEMORY_CACHETYPE_MASK =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE;
