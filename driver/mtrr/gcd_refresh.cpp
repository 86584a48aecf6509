// The start-up GCD refresh: every descriptor gets the cache attribute the BSP's MTRRs give it. The
// default type first, then the write-back pairs, then the other pairs (UC and WT win over WB in the
// processor), then the fixed ranges below 1 MiB, which win over every pair. The GCD services hand
// each change to SetMemoryAttributes, which writes nothing while GcdSyncPending is set.
#include "driver/mtrr/gcd_refresh.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/mtrr/mtrr_model.h"

UINT8 GcdSyncPending = 1;

namespace {

constexpr UINT64 CacheAttributeBits = 0x1F;

UINT64 AttributesFor(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor, UINT64 Attribute) {
  return (Descriptor.Attributes & ~CacheAttributeBits) | (Descriptor.Capabilities & Attribute);
}

BOOLEAN Contains(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor, UINT64 Address) {
  return Address >= Descriptor.BaseAddress && Address - Descriptor.BaseAddress < Descriptor.Length;
}

VOID ApplyDefaultType(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count) {
  UINT64 Attribute = AttributeFromMemoryType(DefaultMemoryType);
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor = Map[Index];
    if (Descriptor.GcdMemoryType != EfiGcdMemoryTypeNonExistent) {
      DxeServices->SetMemorySpaceAttributes(Descriptor.BaseAddress, Descriptor.Length,
                                            AttributesFor(Descriptor, Attribute));
    }
  }
}

VOID ApplyVariablePairs(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count,
                        BOOLEAN WriteBack) {
  for (const VariableMtrrEntry& Entry : VariableMtrrShadow) {
    if (Entry.Valid && (Entry.Type == MemoryTypeWriteBack) == WriteBack) {
      SetGcdCacheAttributeForRange(Map, Count, Entry.BaseAddress, Entry.Length,
                                   AttributeFromMemoryType(Entry.Type));
    }
  }
}

// The 88 sub-ranges in ascending address order, equal neighbours joined into one run. Without
// fixed-range registers the first MiB keeps what the default type and the pairs gave it.
VOID ApplyFixedRanges(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count) {
  if (!HasFixedRangeMtrrs()) {
    return;
  }
  UINT64 RunBase = 0;
  UINT64 RunLength = 0;
  UINT64 RunAttribute = 0;
  for (const FixedMtrrRow& Row : FixedMtrrTable) {
    UINT64 Value = ReadMsr(Row.Msr);
    for (UINT32 SubRange = 0; SubRange < 8; SubRange++) {
      UINT64 Attribute = AttributeFromMemoryType((Value >> (8 * SubRange)) & 0xFF);
      UINT64 Address = UINT64(Row.BaseAddress) + UINT64(SubRange) * Row.SubRangeLength;
      if (RunLength == 0) {
        RunAttribute = Attribute;
      } else if (Attribute != RunAttribute) {
        SetGcdCacheAttributeForRange(Map, Count, RunBase, RunLength, RunAttribute);
        RunBase = Address;
        RunLength = 0;
        RunAttribute = Attribute;
      }
      RunLength += Row.SubRangeLength;
    }
  }
  SetGcdCacheAttributeForRange(Map, Count, RunBase, RunLength, RunAttribute);
}

} // namespace

EFI_STATUS SetGcdCacheAttributeForRange(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count,
                                        UINT64 BaseAddress, UINT64 Length, UINT64 Attribute) {
  if (Length == 0) {
    return EFI_NOT_FOUND;
  }
  UINT64 End = BaseAddress + Length - 1;
  UINTN First = 0;
  UINTN Last = Count;
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Contains(Map[Index], BaseAddress)) {
      First = Index;
    }
    if (Contains(Map[Index], End)) {
      Last = Index;
      break;
    }
  }
  if (Last == Count) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = First; Index <= Last; Index++) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor = Map[Index];
    if (Descriptor.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      continue;
    }
    UINT64 Start = BaseAddress > Descriptor.BaseAddress ? BaseAddress : Descriptor.BaseAddress;
    UINT64 DescriptorEnd = Descriptor.BaseAddress + Descriptor.Length;
    UINT64 Stop = End >= DescriptorEnd - 1 ? DescriptorEnd : BaseAddress + Length;
    // When the range starts in a gap of the map, the scan starts at the first descriptor, and
    // those lying wholly below the range have nothing of it to take.
    if (Stop <= Start) {
      continue;
    }
    DxeServices->SetMemorySpaceAttributes(Start, Stop - Start,
                                          AttributesFor(Descriptor, Attribute));
  }
  return EFI_SUCCESS;
}

EFI_STATUS RefreshGcdFromMtrrs() {
  RefreshVariableMtrrShadow();
  if (DxeServices == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN Count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map = nullptr;
  EFI_STATUS Status = DxeServices->GetMemorySpaceMap(&Count, &Map);
  if (EFI_ERROR(Status) || Map == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  ApplyDefaultType(Map, Count);
  ApplyVariablePairs(Map, Count, TRUE);
  ApplyVariablePairs(Map, Count, FALSE);
  ApplyFixedRanges(Map, Count);
  BootServices->FreePool(Map);
  return EFI_SUCCESS;
}
