// Page ranges kept sorted and merged. Allocations are taken from the top of the highest free range
// that fits under the limit, as a DXE core does, so the low MiB stays free for whoever asks for it
// by address.
#include "qemu/platform/memory_map.h"
#include "qemu/platform/bsp_guard.h"

namespace {

// Base is page-aligned and Pages counts whole pages. A hole in RAM has no entry, so an address
// outside every range is not memory the map knows.
struct MemoryRange {
  uint64_t Base;
  uint64_t Pages;
  EFI_MEMORY_TYPE Type;
};

constexpr UINTN MaximumRanges = 256;
MemoryRange Ranges[MaximumRanges];
UINTN RangeCount;
// Goes up with each successful Convert, so a caller of PlatformGetMemoryMap can tell that its copy
// is out of date.
UINTN MapKeyValue;

uint64_t EndOf(const MemoryRange& Range) {
  return Range.Base + Range.Pages * EFI_PAGE_SIZE;
}

void RemoveAt(UINTN Index) {
  for (UINTN Next = Index + 1; Next < RangeCount; Next++) {
    Ranges[Next - 1] = Ranges[Next];
  }
  RangeCount--;
}

// The caller picks the index that keeps the table sorted by Base. A full table is left unchanged.
bool InsertAt(UINTN Index, const MemoryRange& Range) {
  if (RangeCount == MaximumRanges) {
    return false;
  }
  for (UINTN Next = RangeCount; Next > Index; Next--) {
    Ranges[Next] = Ranges[Next - 1];
  }
  Ranges[Index] = Range;
  RangeCount++;
  return true;
}

void MergeNeighbours() {
  // Index stays put after a merge, because the grown range may also touch the entry that has just
  // moved down. Three adjacent free ranges thus become one in a single pass.
  for (UINTN Index = 1; Index < RangeCount;) {
    MemoryRange& Lower = Ranges[Index - 1];
    if (Lower.Type == Ranges[Index].Type && EndOf(Lower) == Ranges[Index].Base) {
      Lower.Pages += Ranges[Index].Pages;
      RemoveAt(Index);
    } else {
      Index++;
    }
  }
}

// Splits the range holding Address so that a range starts there; false when the table is full.
bool SplitAt(uint64_t Address) {
  // An address on a range boundary or in a hole needs no split and counts as success.
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    MemoryRange& Range = Ranges[Index];
    if (Address > Range.Base && Address < EndOf(Range)) {
      // The upper part is computed before the lower one shrinks, since EndOf depends on Pages.
      // Splitting 4 pages at 0x1000 at address 0x3000 gives 2 pages at 0x3000 and leaves 2 at
      // 0x1000.
      MemoryRange Upper = {Address, (EndOf(Range) - Address) / EFI_PAGE_SIZE, Range.Type};
      if (!InsertAt(Index + 1, Upper)) {
        return false;
      }
      Ranges[Index].Pages = (Address - Ranges[Index].Base) / EFI_PAGE_SIZE;
      return true;
    }
  }
  return true;
}

// Whether [Base, Base + Pages) lies wholly in ranges of type From.
bool AllOfType(uint64_t Base, uint64_t Pages, EFI_MEMORY_TYPE From) {
  uint64_t Address = Base;
  uint64_t End = Base + Pages * EFI_PAGE_SIZE;
  // Relies on the sorted order: Address jumps to the end of each matching range. At a hole no
  // later range contains it, so it stays below End and the result is false.
  for (UINTN Index = 0; Index < RangeCount && Address < End; Index++) {
    const MemoryRange& Range = Ranges[Index];
    if (Address >= Range.Base && Address < EndOf(Range)) {
      if (Range.Type != From) {
        return false;
      }
      Address = EndOf(Range);
    }
  }
  return Address >= End;
}

// Retypes only ranges already in the table; holes between Base and End stay holes. After the two
// splits each range lies wholly inside or wholly outside, so the loop can change whole entries.
EFI_STATUS Convert(uint64_t Base, uint64_t Pages, EFI_MEMORY_TYPE To) {
  uint64_t End = Base + Pages * EFI_PAGE_SIZE;
  if (!SplitAt(Base) || !SplitAt(End)) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    if (Ranges[Index].Base >= Base && EndOf(Ranges[Index]) <= End) {
      Ranges[Index].Type = To;
    }
  }
  MergeNeighbours();
  MapKeyValue++;
  return EFI_SUCCESS;
}

// The highest page-aligned start of Pages free pages ending at or below Limit (exclusive).
bool FindTopDown(uint64_t Pages, uint64_t Limit, uint64_t* Base) {
  for (UINTN Index = RangeCount; Index > 0; Index--) {
    const MemoryRange& Range = Ranges[Index - 1];
    if (Range.Type != EfiConventionalMemory || Range.Pages < Pages) {
      continue;
    }
    // Range ends are already page-aligned, but a limit may not be: 0x9FC01 is rounded down to
    // 0x9F000, and a two-page request then starts at 0x9D000.
    uint64_t Top = EndOf(Range) < Limit ? EndOf(Range) : Limit & ~uint64_t(EFI_PAGE_SIZE - 1);
    // Adding to the range's base, rather than subtracting from Top, avoids an underflow when the
    // limit lies below this range.
    if (Top >= Range.Base + Pages * EFI_PAGE_SIZE) {
      *Base = Top - Pages * EFI_PAGE_SIZE;
      return true;
    }
  }
  return false;
}

bool ValidAllocationType(EFI_MEMORY_TYPE Type) {
  return Type < EfiMaxMemoryType && Type != EfiConventionalMemory;
}

} // namespace

void ResetMemoryMap() {
  RangeCount = 0;
  MapKeyValue = 0;
}

void AddConventionalMemory(uint64_t Base, uint64_t Length) {
  // With Base 0x500 and Length 0x2000, Start becomes 0x1000 and End 0x2000, so one page is added.
  uint64_t Start = (Base + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
  uint64_t End = (Base + Length) & ~uint64_t(EFI_PAGE_SIZE - 1);
  if (End <= Start) {
    return;
  }
  UINTN Index = 0;
  while (Index < RangeCount && Ranges[Index].Base < Start) {
    Index++;
  }
  InsertAt(Index, {Start, (End - Start) / EFI_PAGE_SIZE, EfiConventionalMemory});
  MergeNeighbours();
}

void ReserveMemory(uint64_t Base, uint64_t Length, EFI_MEMORY_TYPE Type) {
  // Rounds outward, so a partly used page is reserved whole: 0x1000 bytes at 0x1800 take the two
  // pages from 0x1000 to 0x3000.
  uint64_t Start = Base & ~uint64_t(EFI_PAGE_SIZE - 1);
  uint64_t End = (Base + Length + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
  Convert(Start, (End - Start) / EFI_PAGE_SIZE, Type);
}

EFIAPI EFI_STATUS PlatformAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                        UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory) {
  RequireBootstrapProcessor("AllocatePages");
  // The upper bound on Pages keeps the later multiplication by the page size from wrapping in 64
  // bits.
  if (Memory == nullptr || !ValidAllocationType(MemoryType) || Pages == 0 ||
      Pages > (uint64_t(1) << 40)) {
    return Memory == nullptr || !ValidAllocationType(MemoryType) ? EFI_INVALID_PARAMETER
                                                                 : EFI_OUT_OF_RESOURCES;
  }
  uint64_t Base = 0;
  switch (Type) {
  case AllocateAnyPages:
    if (!FindTopDown(Pages, ~uint64_t(0), &Base)) {
      return EFI_OUT_OF_RESOURCES;
    }
    break;
  case AllocateMaxAddress:
    // The caller's address is inclusive while FindTopDown takes an exclusive limit, hence the + 1:
    // 0xFFFFFFFF becomes 0x100000000. The highest address is passed as it is, because adding 1
    // would wrap to 0.
    if (*Memory == ~uint64_t(0) ? !FindTopDown(Pages, ~uint64_t(0), &Base)
                                : !FindTopDown(Pages, *Memory + 1, &Base)) {
      return EFI_OUT_OF_RESOURCES;
    }
    break;
  case AllocateAddress:
    Base = *Memory;
    if ((Base & (EFI_PAGE_SIZE - 1)) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    // Convert does not look at the old type, so this check is what keeps pages in use from being
    // handed out again.
    if (!AllOfType(Base, Pages, EfiConventionalMemory)) {
      return EFI_NOT_FOUND;
    }
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = Convert(Base, Pages, MemoryType);
  if (!EFI_ERROR(Status)) {
    *Memory = Base;
  }
  return Status;
}

uint64_t ReserveTestRange(uint64_t Length) {
  // The rounding mask below works only for a power of two.
  if (Length == 0 || (Length & (Length - 1)) != 0 || Length < EFI_PAGE_SIZE) {
    return 0;
  }
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    const MemoryRange& Range = Ranges[Index];
    if (Range.Type != EfiConventionalMemory) {
      continue;
    }
    // For 4 MiB, a range starting at 0x100000 gives 0x400000.
    uint64_t Base = (Range.Base + Length - 1) & ~(Length - 1);
    if (Base == 0) {
      Base = Length; // page 0 holds the real-mode vectors
    }
    // Convert comes last because it changes the table; on success the function returns at once,
    // without using Range again.
    if (Base + Length <= EndOf(Range) && Base + Length <= TestRangeLimit &&
        !EFI_ERROR(Convert(Base, Length / EFI_PAGE_SIZE, EfiBootServicesData))) {
      return Base;
    }
  }
  return 0;
}

EFIAPI EFI_STATUS PlatformFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  RequireBootstrapProcessor("FreePages");
  if ((Memory & (EFI_PAGE_SIZE - 1)) != 0 || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t Address = Memory;
  uint64_t End = Memory + Pages * EFI_PAGE_SIZE;
  if (End < Memory) {
    return EFI_NOT_FOUND;
  }
  // Every page must be allocated (not free and not outside the map).
  for (uint64_t Page = Address; Page < End; Page += EFI_PAGE_SIZE) {
    // Checked page by page because the span may cross several ranges, even of different allocated
    // types.
    EFI_MEMORY_TYPE Type = MemoryTypeAt(Page);
    if (Type == EfiMaxMemoryType || Type == EfiConventionalMemory) {
      return EFI_NOT_FOUND;
    }
  }
  return Convert(Memory, Pages, EfiConventionalMemory);
}

EFIAPI EFI_STATUS PlatformGetMemoryMap(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                       UINTN* MapKey, UINTN* DescriptorSize,
                                       UINT32* DescriptorVersion) {
  RequireBootstrapProcessor("GetMemoryMap");
  if (MemoryMapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN Needed = RangeCount * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorSize != nullptr) {
    *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = 1;
  }
  // Tested before the buffer pointer, so a caller can pass size 0 and a null buffer to learn the
  // size needed.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (MemoryMap == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    MemoryMap[Index] = {Ranges[Index].Type, Ranges[Index].Base, 0, Ranges[Index].Pages, 0};
  }
  *MemoryMapSize = Needed;
  if (MapKey != nullptr) {
    *MapKey = MapKeyValue;
  }
  return EFI_SUCCESS;
}

EFI_MEMORY_TYPE MemoryTypeAt(uint64_t Address) {
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    if (Address >= Ranges[Index].Base && Address < EndOf(Ranges[Index])) {
      return Ranges[Index].Type;
    }
  }
  return EfiMaxMemoryType;
}

// Visit must not change the map, since the loop reads the live table by index.
void ForEachMemoryRange(void (*Visit)(uint64_t Base, uint64_t Pages, EFI_MEMORY_TYPE Type)) {
  for (UINTN Index = 0; Index < RangeCount; Index++) {
    Visit(Ranges[Index].Base, Ranges[Index].Pages, Ranges[Index].Type);
  }
}
