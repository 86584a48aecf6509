// The valid pairs beyond the six the shadow records. The driver neither counts nor removes them,
// but they stay in the processor, so a request must not lay a pair over one of them where the
// outcome would be undefined, nor make a tail UC over one that gives it another type.
#include "driver/arch/primitives.h"
#include "driver/mtrr/memory_attributes.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

BOOLEAN IsRecorded(UINT32 Msr) {
  for (const VariableMtrrEntry& Entry : VariableMtrrShadow) {
    if (Entry.Valid && Entry.Msr == Msr) {
      return TRUE;
    }
  }
  return FALSE;
}

} // namespace

UINT32 UnrecordedPairTypesOver(UINT64 Start, UINT64 End) {
  UINT32 Types = 0;
  UINT32 Count = VariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Count; Pair++) {
    UINT64 Mask = ReadMsr(VariableMaskMsr(Pair));
    if ((Mask & MtrrMaskValid) == 0 || IsRecorded(VariableBaseMsr(Pair))) {
      continue;
    }
    UINT64 Base = ReadMsr(VariableBaseMsr(Pair));
    UINT64 BlockBase = 0;
    UINT64 Length = 0;
    VariableMtrrCoveredBlock(Base, Mask, &BlockBase, &Length);
    if (BlockOverlaps(BlockBase, Length, Start, End)) {
      Types |= 1u << (Base & MtrrBaseTypeMask);
    }
  }
  return Types;
}
