// The platform's memory map: page ranges with their UEFI memory types, built from the multiboot
// memory map, and the page and pool services on top of it.
#pragma once

#include "qemu/platform/uefi/tables.h"

// Forgets every range (the platform starts empty; host tests start each case afresh).
void ResetMemoryMap();
// Adds RAM that the boot loader reported as usable (trimmed inward to whole pages).
void AddConventionalMemory(uint64_t Base, uint64_t Length);
// Marks pages in use (the platform image, the modules, page 0) so that nothing allocates them.
void ReserveMemory(uint64_t Base, uint64_t Length, EFI_MEMORY_TYPE Type);

EFIAPI EFI_STATUS PlatformAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                        UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
EFIAPI EFI_STATUS PlatformFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFIAPI EFI_STATUS PlatformGetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                       UINTN* MapKey, UINTN* DescriptorSize,
                                       UINT32* DescriptorVersion);
EFIAPI EFI_STATUS PlatformAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFIAPI EFI_STATUS PlatformFreePool(VOID* Buffer);

// The memory type of the page holding Address, or EfiMaxMemoryType when no range holds it.
EFI_MEMORY_TYPE MemoryTypeAt(uint64_t Address);
// Calls Visit for every range in ascending order.
void ForEachMemoryRange(void (*Visit)(uint64_t Base, uint64_t Pages, EFI_MEMORY_TYPE Type));
