// The variable part of SetMemoryAttributes: from the alignment check to the pairs to program.
// Everything that can refuse the request is decided before the first pair is removed or written,
// so that a refusal leaves the variable pairs as they were, and the writes all happen inside the
// caller's one bracket.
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

// Every unrecorded pair over [Start, End] stays; each must pass Rule against the request's type.
BOOLEAN UnrecordedPairsAllow(UINT64 Type, UINT64 Start, UINT64 End,
                             BOOLEAN (*Rule)(UINT64 Requested, UINT64 Existing)) {
  UINT32 Types = UnrecordedPairTypesOver(Start, End);
  for (UINT64 Existing = 0; Existing <= MtrrBaseTypeMask; Existing++) {
    if ((Types & (1u << Existing)) != 0 && !Rule(Type, Existing)) {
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

} // namespace

EFI_STATUS PlanVariableMtrrRange(UINT64 Type, UINT64 BaseAddress, UINT64 Length,
                                 VariableMtrrPlan* Plan) {
  *Plan = VariableMtrrPlan{};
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
  const UINT64 RequestEnd = BaseAddress + Length - 1;
  // A range that has the requested type already, with no pair of another type over it, needs
  // nothing: a pair of its own would only use one up.
  if (RangeHasType(Type, BaseAddress, RequestEnd, &Plan->Combine)) {
    return EFI_SUCCESS;
  }
  // An unrecorded pair over the request stays: its overlap must still have the requested type.
  if (!UnrecordedPairsAllow(Type, BaseAddress, RequestEnd, MtrrRequestPrevails)) {
    return EFI_ACCESS_DENIED;
  }
  if (OverlapsValidEntry(BaseAddress, Length)) {
    EFI_STATUS Status = CombineWithExistingMtrrs(Type, &BaseAddress, &Length, &Plan->Combine);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Length == 0) {
      // A pair of this type holds the request already: nothing is programmed, and only the pairs
      // lying wholly inside the request are removed, so that it takes that pair's type.
      return EFI_SUCCESS;
    }
    // Over the part the request grew by, an unrecorded pair keeps its own type as before.
    if (!UnrecordedPairsAllow(Type, BaseAddress, BaseAddress + Length - 1, MtrrOverlapIsDefined)) {
      return EFI_ACCESS_DENIED;
    }
    // Once the pairs the plan removes are gone, the range may have the type already (a UC pair
    // inside a request of the default type): the removal is all there is to write.
    if (RangeHasType(Type, BaseAddress, BaseAddress + Length - 1, &Plan->Combine)) {
      return EFI_SUCCESS;
    }
  }
  UINT32 InUse = UsedVariableMtrrCount - Plan->Combine.RemoveCount;
  if (InUse >= MaxManagedVariableMtrrs) {
    return EFI_OUT_OF_RESOURCES;
  }
  ChooseVariableLayout(Type, BaseAddress, Length, &Plan->Combine, &Plan->Layout);
  if (InUse + Plan->Layout.Count > MaxManagedVariableMtrrs ||
      Plan->Layout.Count > FreeVariableMtrrCount() + Plan->Combine.RemoveCount) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

BOOLEAN VariableMtrrPlanWrites(const VariableMtrrPlan* Plan) {
  return Plan->Combine.RemoveCount != 0 || Plan->Layout.Count != 0;
}

VOID ApplyVariableMtrrPlan(const VariableMtrrPlan* Plan) {
  RemoveCombinedMtrrs(&Plan->Combine);
  // The counts were checked against the free pairs, so the search finds one for every block.
  UINT32 Pair = 0;
  for (UINT32 Index = 0; Index < Plan->Layout.Count; Index++) {
    if (!FindFreeVariableMtrr(Pair, &Pair)) {
      return;
    }
    const VariableBlock& Block = Plan->Layout.Blocks[Index];
    WriteVariableMtrr(VariableBaseMsr(Pair), Block.BaseAddress, Block.Length, Block.Type);
  }
}
