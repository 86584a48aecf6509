// The start-up GCD refresh: every descriptor gets the cache attribute the BSP's MTRRs give it, in
// the order of the processor's precedence, each later step winning over the earlier ones: the
// default type, the write-back pairs, the other pairs but UC (WT wins over WB), the UC pairs (UC
// wins over every type), and the fixed ranges below 1 MiB where they are enabled. Every valid pair
// the processor has takes part, recorded in the shadow or not. With the MTRRs disabled the
// processor uses UC everywhere. The GCD services hand each change to SetMemoryAttributes, which
// writes nothing while GcdSyncPending is set.
#include "driver/mtrr/gcd_refresh.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

constexpr UINT64 CacheAttributeBits = 0x1F;

UINT64 AttributesFor(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor, UINT64 Attribute) {
  return (Descriptor.Attributes & ~CacheAttributeBits) | (Descriptor.Capabilities & Attribute);
}

BOOLEAN Contains(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor, UINT64 Address) {
  return Address >= Descriptor.BaseAddress && Address - Descriptor.BaseAddress < Descriptor.Length;
}

VOID ApplyToEveryDescriptor(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count,
                            UINT64 Attribute) {
  for (UINTN Index = 0; Index < Count; Index++) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Descriptor = Map[Index];
    if (Descriptor.GcdMemoryType != EfiGcdMemoryTypeNonExistent) {
      DxeServices->SetMemorySpaceAttributes(Descriptor.BaseAddress, Descriptor.Length,
                                            AttributesFor(Descriptor, Attribute));
    }
  }
}

// The precedence steps of the variable pairs, in the order they are applied.
enum PairStep { WriteBackPairs, OtherPairs, UncacheablePairs };

BOOLEAN PairInStep(UINT64 Type, PairStep Step) {
  switch (Step) {
  case WriteBackPairs:
    return Type == MemoryTypeWriteBack;
  case UncacheablePairs:
    return Type == MemoryTypeUncacheable;
  default:
    return Type != MemoryTypeWriteBack && Type != MemoryTypeUncacheable;
  }
}

VOID ApplyVariablePairs(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count, PairStep Step) {
  UINT32 Pairs = ImplementedVariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Pairs; Pair++) {
    ValidVariableMtrr Valid;
    if (ReadValidVariableMtrr(Pair, &Valid) && PairInStep(Valid.Type, Step)) {
      SetGcdCacheAttributeForRange(Map, Count, Valid.BaseAddress, Valid.Length,
                                   AttributeFromMemoryType(Valid.Type));
    }
  }
}

// The 88 sub-ranges in ascending address order, equal neighbours joined into one run. Without
// fixed-range registers, or with them disabled, the first MiB keeps what the default type and the
// pairs gave it.
VOID ApplyFixedRanges(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Map, UINTN Count) {
  if (!HasFixedRangeMtrrs() || (ReadMsr(MtrrDefaultTypeMsr) & MtrrFixedRangeEnable) == 0) {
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
  if ((ReadMsr(MtrrDefaultTypeMsr) & MtrrEnable) == 0) {
    ApplyToEveryDescriptor(Map, Count, EFI_MEMORY_UC);
  } else {
    ApplyToEveryDescriptor(Map, Count, AttributeFromMemoryType(DefaultMemoryType));
    ApplyVariablePairs(Map, Count, WriteBackPairs);
    ApplyVariablePairs(Map, Count, OtherPairs);
    ApplyVariablePairs(Map, Count, UncacheablePairs);
    ApplyFixedRanges(Map, Count);
  }
  BootServices->FreePool(Map);
  return EFI_SUCCESS;
}
