// Laying a variable-range request into pairs: the additive and the rounded-up forms.
#include "driver/mtrr/variable_range_layout.h"

namespace {

VOID AddBlock(VariableLayout* Layout, UINT64 BaseAddress, UINT64 Length, UINT64 Type) {
  if (Layout->Count < MaxManagedVariableMtrrs) {
    Layout->Blocks[Layout->Count] = VariableBlock{BaseAddress, Length, Type};
  }
  Layout->Count++;
}

UINT32 SetBitCount(UINT64 Value) {
  return static_cast<UINT32>(__builtin_popcountll(Value));
}

} // namespace

BOOLEAN RangeIsUncacheable(UINT64 Start, UINT64 End, const MtrrCombinePlan* Plan) {
  if (DefaultMemoryType != MemoryTypeUncacheable) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < MaxManagedVariableMtrrs; Index++) {
    const VariableMtrrEntry& Entry = VariableMtrrShadow[Index];
    if (!Entry.Valid || Plan->Remove[Index] || Entry.Type == MemoryTypeUncacheable) {
      continue;
    }
    if (BlockOverlaps(Entry.BaseAddress, Entry.Length, Start, End)) {
      return FALSE;
    }
  }
  return (UnrecordedPairTypesOver(Start, End) & ~(1u << MemoryTypeUncacheable)) == 0;
}

UINT64 HighestPowerOfTwoAtMost(UINT64 Value) {
  return Value == 0 ? 0 : 1ull << (63 - __builtin_clzll(Value));
}

VOID AdditiveLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length, VariableLayout* Layout) {
  *Layout = VariableLayout{};
  UINT64 Base = BaseAddress;
  UINT64 Remaining = Length;
  while (Remaining != 0) {
    UINT64 Block = HighestPowerOfTwoAtMost(Remaining);
    UINT64 Alignment = Base & (~Base + 1); // lowest set bit; 0 for address 0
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
    AddBlock(Layout, Top, Block, MemoryTypeUncacheable);
    Gap -= Block;
  }
}

VOID ChooseVariableLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length,
                          const MtrrCombinePlan* Plan, VariableLayout* Layout) {
  AdditiveLayout(Type, BaseAddress, Length, Layout);
  UINT64 Rounded = HighestPowerOfTwoAtMost(Length) << 1;
  if (Rounded == Length << 1) {
    return; // a power of two: one block already
  }
  UINT32 RoundedUpCount = 1 + SetBitCount(Rounded - Length);
  if (Layout->Count <= RoundedUpCount) {
    return;
  }
  if ((BaseAddress & (Rounded - 1)) != 0 || BaseAddress + Rounded - 1 > ValidBitsMask) {
    return;
  }
  if (!RangeIsUncacheable(BaseAddress + Length, BaseAddress + Rounded - 1, Plan)) {
    return;
  }
  RoundedUpLayout(Type, BaseAddress, Length, Layout);
}
