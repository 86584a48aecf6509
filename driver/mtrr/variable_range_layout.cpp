// Laying a variable-range request into pairs: the additive and the rounded-up forms.
#include "driver/mtrr/variable_range_layout.h"

namespace {

VOID AddBlock(VariableLayout* Layout, UINT64 BaseAddress, UINT64 Length, UINT64 Type) {
  if (Layout->Count < MaxManagedVariableMtrrs) {
    Layout->Blocks[Layout->Count] = VariableBlock{BaseAddress, Length, Type};
  }
  // Counted even when the block was not stored, so PlanVariableMtrrRange sees the full need and
  // answers EFI_OUT_OF_RESOURCES instead of programming a cut-off list.
  Layout->Count++;
}

UINT32 SetBitCount(UINT64 Value) {
  return static_cast<UINT32>(__builtin_popcountll(Value));
}

} // namespace

namespace {

BOOLEAN PlanRemoves(const MtrrCombinePlan* Plan, UINT32 Msr) {
  for (UINT32 Index = 0; Index < MaxManagedVariableMtrrs; Index++) {
    // Remove is indexed like the shadow, so a pair the shadow does not record never matches here
    // and counts as staying.
    if (Plan->Remove[Index] && VariableMtrrShadow[Index].Msr == Msr) {
      return TRUE;
    }
  }
  return FALSE;
}

// The first address from Address up that no staying pair of Type covers, or End + 1. Each step
// moves past one pair's end, so the walk ends after at most one step per pair.
UINT64 FirstUncoveredAddress(UINT64 Type, UINT64 Address, UINT64 End, const MtrrCombinePlan* Plan) {
  UINT32 Count = ImplementedVariableMtrrCount();
  BOOLEAN Moved = TRUE;
  // Pairs come in register order, not address order, so one pass may not be enough. With pair 0
  // over 2-3 GiB and pair 1 over 1-2 GiB, a walk from 1 GiB reaches 2 GiB in the first pass and 3
  // GiB in the second; a pass without a move ends it.
  while (Moved && Address <= End) {
    Moved = FALSE;
    for (UINT32 Pair = 0; Pair < Count && Address <= End; Pair++) {
      ValidVariableMtrr Valid;
      if (ReadValidVariableMtrr(Pair, &Valid) && Valid.Type == Type &&
          !PlanRemoves(Plan, Valid.Msr) &&
          BlockOverlaps(Valid.BaseAddress, Valid.Length, Address, Address)) {
        Address = Valid.BaseAddress + Valid.Length;
        Moved = TRUE;
      }
    }
  }
  return Address;
}

} // namespace

BOOLEAN RangeHasType(UINT64 Type, UINT64 Start, UINT64 End, const MtrrCombinePlan* Plan) {
  UINT32 Count = ImplementedVariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Count; Pair++) {
    ValidVariableMtrr Valid;
    if (ReadValidVariableMtrr(Pair, &Valid) && Valid.Type != Type &&
        !PlanRemoves(Plan, Valid.Msr) &&
        BlockOverlaps(Valid.BaseAddress, Valid.Length, Start, End)) {
      return FALSE;
    }
  }
  if (DefaultMemoryType == Type) {
    return TRUE;
  }
  return FirstUncoveredAddress(Type, Start, End, Plan) > End;
}

UINT64 HighestPowerOfTwoAtMost(UINT64 Value) {
  // The zero case is split off because __builtin_clzll is undefined for 0. 0x180000 gives
  // 0x100000.
  return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value));
}

VOID AdditiveLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length, VariableLayout* Layout) {
  *Layout = VariableLayout{};
  UINT64 Base = BaseAddress;
  UINT64 Remaining = Length;
  while (Remaining != 0) {
    UINT64 Block = HighestPowerOfTwoAtMost(Remaining);
    UINT64 Alignment = Base & (~Base + 1); // lowest set bit; 0 for address 0
    // A block may not be larger than its base is aligned. 3 MiB at 1 MiB is cut to 1 MiB first,
    // then 2 MiB follows at 2 MiB.
    if (Alignment != 0 && Alignment < Block) {
      Block = Alignment;
    }
    AddBlock(Layout, Base, Block, Type);
    Base += Block;
    Remaining -= Block;
  }
}

VOID RoundedUpLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length, VariableLayout* Layout) {
  *Layout = VariableLayout{};
  UINT64 Rounded = HighestPowerOfTwoAtMost(Length) << 1;
  AddBlock(Layout, BaseAddress, Rounded, Type);
  UINT64 Gap = Rounded - Length;
  UINT64 Top = BaseAddress + Rounded;
  while (Gap != 0) {
    UINT64 Block = HighestPowerOfTwoAtMost(Gap);
    Top -= Block;
    // These blocks overlap the large one laid first; UC wins where MTRRs overlap, so the tail does
    // not take Type.
    AddBlock(Layout, Top, Block, MemoryTypeUncacheable);
    Gap -= Block;
  }
}

VOID ChooseVariableLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length,
                          const MtrrCombinePlan* Plan, VariableLayout* Layout) {
  // Written first, so that each early return below leaves a complete layout behind.
  AdditiveLayout(Type, BaseAddress, Length, Layout);
  UINT64 Rounded = HighestPowerOfTwoAtMost(Length) << 1;
  if (Rounded == Length << 1) {
    return; // a power of two: one block already
  }
  // For 3.5 GiB at 0 the additive form takes 3 pairs (2 + 1 + 0.5 GiB), this one 2: 4 GiB of Type
  // and 0.5 GiB of UC. A tie keeps the additive form.
  UINT32 RoundedUpCount = 1 + SetBitCount(Rounded - Length);
  if (Layout->Count <= RoundedUpCount) {
    return;
  }
  // Stricter than the caller's alignment check: 7 GiB at 4 GiB passes that one, but 4 GiB is not a
  // multiple of 8 GiB.
  if ((BaseAddress & (Rounded - 1)) != 0 || BaseAddress + Rounded - 1 > RequestBitsMask) {
    return;
  }
  if (!RangeHasType(MemoryTypeUncacheable, BaseAddress + Length, BaseAddress + Rounded - 1, Plan)) {
    return;
  }
  RoundedUpLayout(Type, BaseAddress, Length, Layout);
}
