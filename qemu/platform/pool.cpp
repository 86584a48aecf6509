// Pool: blocks carved from pages of the block's memory type, each behind a 16-byte header that
// FreePool checks. Small blocks share arena pages of their type; a block larger than an arena gets
// pages of its own. Freed blocks are marked and not handed out again: the platform lives for one
// boot and the driver frees little.
#include "qemu/platform/memory_map.h"
#include "qemu/platform/bsp_guard.h"

namespace {

constexpr uint64_t PoolSignature = 0x4c4f4f5054534554ull; // "TESTPOOL"
constexpr uint64_t FreedSignature = 0x44454552465f4c50ull;
constexpr UINTN ArenaPages = 16;

struct PoolHeader {
  uint64_t Signature;
  uint32_t Type;
  uint32_t Size;
};
static_assert(sizeof(PoolHeader) == 16);

struct Arena {
  uint64_t Next;
  uint64_t End;
};
Arena Arenas[EfiMaxMemoryType];

UINTN RoundUp8(UINTN Size) {
  return (Size + 7) & ~UINTN(7);
}

VOID* Carve(EFI_MEMORY_TYPE Type, UINTN Size) {
  UINTN Total = sizeof(PoolHeader) + RoundUp8(Size);
  uint64_t Address = 0;
  if (Total > ArenaPages * EFI_PAGE_SIZE / 2) {
    if (EFI_ERROR(PlatformAllocatePages(AllocateAnyPages, Type, EfiSizeToPages(Total), &Address))) {
      return nullptr;
    }
  } else {
    Arena& Pool = Arenas[Type];
    if (Pool.End - Pool.Next < Total) {
      uint64_t Pages = 0;
      if (EFI_ERROR(PlatformAllocatePages(AllocateAnyPages, Type, ArenaPages, &Pages))) {
        return nullptr;
      }
      Pool = {Pages, Pages + ArenaPages * EFI_PAGE_SIZE};
    }
    Address = Pool.Next;
    Pool.Next += Total;
  }
  PoolHeader* Header = reinterpret_cast<PoolHeader*>(Address);
  *Header = {PoolSignature, Type, uint32_t(Size)};
  return Header + 1;
}

} // namespace

EFIAPI EFI_STATUS PlatformAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  RequireBootstrapProcessor("AllocatePool");
  if (Buffer == nullptr || PoolType >= EfiMaxMemoryType || PoolType == EfiConventionalMemory) {
    return EFI_INVALID_PARAMETER;
  }
  if (Size > 0xFFFFFFFFu) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = Carve(PoolType, Size);
  return *Buffer == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFIAPI EFI_STATUS PlatformFreePool(VOID* Buffer) {
  RequireBootstrapProcessor("FreePool");
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PoolHeader* Header = static_cast<PoolHeader*>(Buffer) - 1;
  EFI_MEMORY_TYPE Type = MemoryTypeAt(reinterpret_cast<uint64_t>(Header));
  if (Type == EfiMaxMemoryType || Type == EfiConventionalMemory ||
      Header->Signature != PoolSignature) {
    return EFI_INVALID_PARAMETER;
  }
  Header->Signature = FreedSignature;
  return EFI_SUCCESS;
}
