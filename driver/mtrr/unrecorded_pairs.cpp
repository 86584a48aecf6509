// The valid pairs the shadow does not record: those beyond the sixth, and those beyond the eighth
// that the driver never writes. They stay in the processor, so a request must not lay a pair over
// one of them where the outcome would not be the requested type, nor make a tail UC over one that
// gives it another type.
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
  UINT32 Count = ImplementedVariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Count; Pair++) {
    ValidVariableMtrr Valid;
    if (ReadValidVariableMtrr(Pair, &Valid) && !IsRecorded(Valid.Msr) &&
        BlockOverlaps(Valid.BaseAddress, Valid.Length, Start, End)) {
      Types |= 1u << Valid.Type;
    }
  }
  return Types;
}
