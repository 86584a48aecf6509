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
// Takes the lowest free range of Length bytes (a power of two, at least a page) aligned to its
// length below 4 GiB, where an MTRR pair can describe it, as boot-services data; 0 when RAM has
// none. The checks set memory types on such ranges, so that they hold whatever RAM the machine has.
constexpr uint64_t TestRangeLimit = 1ull << 32;
uint64_t ReserveTestRange(uint64_t Length);

EFI_MEMORY_TYPE MemoryTypeAt(uint64_t Address);
// Calls Visit for every range in ascending order.
void ForEachMemoryRange(void (*Visit)(uint64_t Base, uint64_t Pages, EFI_MEMORY_TYPE Type));
