// The variable part of SetMemoryAttributes: from the alignment check to the programmed pairs.
// Everything that can refuse the request is decided before the first pair is removed or written,
// so that a refusal leaves the variable pairs as they were.
#include "driver/arch/primitives.h"
#include "driver/mtrr/variable_range_layout.h"

namespace {

BOOLEAN OverlapsValidEntry(UINT64 BaseAddress, UINT64 Length) {
  UINT64 End = BaseAddress + Length - 1;
  for (const VariableMtrrEntry& Entry : VariableMtrrShadow) {
    if (Entry.Valid && BlockOverlaps(Entry.BaseAddress, Entry.Length, BaseAddress, End)) {
      return TRUE;
    }
  }
  return FALSE;
}

// Every unrecorded pair over the range stays; each must give a defined outcome with the request.
BOOLEAN UnrecordedPairsAllow(UINT64 Type, UINT64 BaseAddress, UINT64 Length) {
  UINT32 Types = UnrecordedPairTypesOver(BaseAddress, BaseAddress + Length - 1);
  for (UINT64 Existing = 0; Existing <= MtrrBaseTypeMask; Existing++) {
    if ((Types & (1u << Existing)) != 0 && Existing != Type &&
        !MtrrOverlapIsDefined(Type, Existing)) {
      return FALSE;
    }
  }
  return TRUE;
}

UINT32 FreeVariableMtrrCount() {
  UINT32 Free = 0;
  UINT32 Pair = 0;
  while (FindFreeVariableMtrr(Pair, &Pair)) {
    Free++;
    Pair++;
  }
  return Free;
}

EFI_STATUS ProgramLayout(const VariableLayout* Layout) {
  UINT32 Pair = 0;
  for (UINT32 Index = 0; Index < Layout->Count; Index++) {
    if (!FindFreeVariableMtrr(Pair, &Pair)) {
      return EFI_OUT_OF_RESOURCES;
    }
    const VariableBlock& Block = Layout->Blocks[Index];
    ProgramVariableMtrr(VariableBaseMsr(Pair), Block.BaseAddress, Block.Length, Block.Type);
  }
  return EFI_SUCCESS;
}

} // namespace

EFI_STATUS SetVariableMtrrRange(UINT64 Type, UINT64 BaseAddress, UINT64 Length) {
  // A range that starts at or reaches 1 MiB is laid from address 0, under the fixed ranges, which
  // take precedence below 1 MiB.
  if (BaseAddress == FixedMtrrLimit) {
    BaseAddress = 0;
    Length += FixedMtrrLimit;
  }
  UINT64 Largest = HighestPowerOfTwoAtMost(Length);
  if ((BaseAddress & (Largest - 1)) != 0) {
    return EFI_UNSUPPORTED;
  }
  RefreshVariableMtrrShadow();
  MtrrCombinePlan Plan{};
  if (OverlapsValidEntry(BaseAddress, Length)) {
    const UINT64 RequestBase = BaseAddress;
    const UINT64 RequestLength = Length;
    EFI_STATUS Status = CombineWithExistingMtrrs(Type, &BaseAddress, &Length, &Plan);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Length == 0) {
      // A pair of this type holds the request already: nothing is programmed, and only the pairs
      // lying wholly inside the request are removed, so that it takes that pair's type.
      if (Plan.RemoveCount != 0 && !UnrecordedPairsAllow(Type, RequestBase, RequestLength)) {
        return EFI_ACCESS_DENIED;
      }
      RemoveCombinedMtrrs(&Plan);
      return EFI_SUCCESS;
    }
  } else if (Type == MemoryTypeUncacheable &&
             RangeIsUncacheable(BaseAddress, BaseAddress + Length - 1, &Plan)) {
    // A UC range that no pair covers already has the default type. With another default type, or
    // under an unrecorded pair of another type, a pair is needed, or the range would not be UC.
    return EFI_SUCCESS;
  }
  if (!UnrecordedPairsAllow(Type, BaseAddress, Length)) {
    return EFI_ACCESS_DENIED;
  }
  UINT32 InUse = UsedVariableMtrrCount - Plan.RemoveCount;
  if (InUse >= MaxManagedVariableMtrrs) {
    return EFI_OUT_OF_RESOURCES;
  }
  VariableLayout Layout;
  ChooseVariableLayout(Type, BaseAddress, Length, &Plan, &Layout);
  if (InUse + Layout.Count > MaxManagedVariableMtrrs ||
      Layout.Count > FreeVariableMtrrCount() + Plan.RemoveCount) {
    return EFI_OUT_OF_RESOURCES;
  }
  RemoveCombinedMtrrs(&Plan);
  return ProgramLayout(&Layout);
}
