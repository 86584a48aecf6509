// Resolving a variable-range request against the valid pairs already in place.
//
// A pair lying wholly inside the request is removed: the request gives its range the new type. A
// pair of the same type that overlaps the request widens it to their union and is removed. A pair
// of another type that only partly overlaps the request stays, and the processor's precedence
// decides the overlap. That is accepted only where the request's type wins it (UC over every type,
// WT over WB): where the pair's type would win (a WB request over UC or WT, a WT request over UC),
// a success would leave part of the range with another type than asked. Such a request is refused
// with nothing changed rather than carved out of the pair: the pair gives memory outside the
// request its type, splitting it can take several more pairs, and the caller learns that the
// range needs the pair's range changed first.
//
// Once the request has been widened, a pair of another type may lie wholly inside the widened part
// without lying inside the original request. Its range had its own type, which the request must
// not change, so it is kept instead of being removed; where it touches only the widened part, its
// type may win there, as it did over the pair the request grew over, but the outcome must be
// defined.
//
// A request that a pair of its own type already holds needs no pair of its own, but the pairs of
// other types lying wholly inside it still go, or their ranges would keep a type the request
// replaces. The request is then not widened any further, and the result is a plan with length 0.
#include "driver/mtrr/memory_attributes.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

UINT64 EntryEnd(const VariableMtrrEntry& Entry) {
  return Entry.BaseAddress + Entry.Length - 1;
}

} // namespace

BOOLEAN MtrrRequestPrevails(UINT64 Requested, UINT64 Existing) {
  if (Requested == Existing || Requested == MemoryTypeUncacheable) {
    return TRUE;
  }
  return Requested == MemoryTypeWriteThrough && Existing == MemoryTypeWriteBack;
}

BOOLEAN MtrrOverlapIsDefined(UINT64 Requested, UINT64 Existing) {
  return MtrrRequestPrevails(Requested, Existing) || MtrrRequestPrevails(Existing, Requested);
}

EFI_STATUS CombineWithExistingMtrrs(UINT64 Type, UINT64* BaseAddress, UINT64* Length,
                                    MtrrCombinePlan* Plan) {
  *Plan = MtrrCombinePlan{};
  const UINT64 OriginalBase = *BaseAddress;
  const UINT64 OriginalEnd = *BaseAddress + *Length - 1;
  UINT64 Base = OriginalBase;
  UINT64 End = OriginalEnd;
  BOOLEAN Covered = FALSE;
  UINT32 Index = 0;
  while (Index < MaxManagedVariableMtrrs) {
    const VariableMtrrEntry& Entry = VariableMtrrShadow[Index];
    UINT64 EntryLast = EntryEnd(Entry);
    if (Plan->Remove[Index] || !Entry.Valid ||
        !BlockOverlaps(Entry.BaseAddress, Entry.Length, Base, End)) {
      Index++;
      continue;
    }
    BOOLEAN HoldsRequest = Entry.BaseAddress <= Base && End <= EntryLast;
    BOOLEAN InsideRequest = Entry.BaseAddress >= Base && EntryLast <= End;
    BOOLEAN InsideOriginal = Entry.BaseAddress >= OriginalBase && EntryLast <= OriginalEnd;
    // A pair of the request's type that holds it (exactly, too) stays: removing it only to write
    // it again would cost writes and a pair.
    if (Entry.Type == Type && (Covered || HoldsRequest)) {
      Covered = TRUE;
      Index++;
      continue;
    }
    if (InsideOriginal || (InsideRequest && Entry.Type == Type)) {
      Plan->Remove[Index] = TRUE;
      Plan->RemoveCount++;
      Index++;
      continue;
    }
    if (Entry.Type == Type) {
      Base = Base < Entry.BaseAddress ? Base : Entry.BaseAddress;
      End = End > EntryLast ? End : EntryLast;
      Plan->Remove[Index] = TRUE;
      Plan->RemoveCount++;
      Index = 0;
      continue;
    }
    BOOLEAN OverOriginal =
        BlockOverlaps(Entry.BaseAddress, Entry.Length, OriginalBase, OriginalEnd);
    if (OverOriginal ? !MtrrRequestPrevails(Type, Entry.Type)
                     : !MtrrOverlapIsDefined(Type, Entry.Type)) {
      *Plan = MtrrCombinePlan{};
      return EFI_ACCESS_DENIED;
    }
    Index++;
  }
  *BaseAddress = Base;
  *Length = Covered ? 0 : End - Base + 1;
  return EFI_SUCCESS;
}

VOID RemoveCombinedMtrrs(const MtrrCombinePlan* Plan) {
  for (UINT32 Index = 0; Index < MaxManagedVariableMtrrs; Index++) {
    if (Plan->Remove[Index]) {
      ClearVariableMtrrRegisters(VariableMtrrShadow[Index].Msr, Index);
    }
  }
}
