// The boot services' memory functions over the allocator.
#include <cstring>

#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/services.h"

namespace sim::services {

// Passes page and pool requests through Serviced to the firmware's one allocator, which checks the
// arguments and chooses the status. The copy and fill functions need no allocator: they work on
// the memory directly, once CalledOnBsp has agreed.
EFIAPI EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory) {
  return Serviced([&](Firmware& firmware) {
    return firmware.memory().AllocatePages(Type, MemoryType, Pages, Memory);
  });
}

EFIAPI EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  // Pages must be the count the block was allocated with; the allocator answers EFI_NOT_FOUND for
  // part of a block.
  return Serviced([&](Firmware& firmware) { return firmware.memory().FreePages(Memory, Pages); });
}

EFIAPI EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  return Serviced(
      [&](Firmware& firmware) { return firmware.memory().AllocatePool(PoolType, Size, Buffer); });
}

EFIAPI EFI_STATUS FreePool(VOID* Buffer) {
  return Serviced([&](Firmware& firmware) { return firmware.memory().FreePool(Buffer); });
}

// CopyMem handles overlapping buffers, as the boot service must.
EFIAPI VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  // There is no status to return, so a refused call just leaves the destination as it was.
  if (CalledOnBsp(ActiveFirmware(), "CopyMem")) {
    std::memmove(Destination, Source, Length);
  }
}

EFIAPI VOID SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  if (CalledOnBsp(ActiveFirmware(), "SetMem")) {
    std::memset(Buffer, Value, Size);
  }
}

} // namespace sim::services
