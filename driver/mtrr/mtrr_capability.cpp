// What the calling processor's MTRR capability register offers beside its variable pairs.
#include "driver/arch/primitives.h"
#include "driver/mtrr/mtrr_model.h"

BOOLEAN HasFixedRangeMtrrs() {
  return (ReadMsr(MtrrCapabilityMsr) & MtrrCapFixedRanges) != 0 ? TRUE : FALSE;
}

BOOLEAN SupportsWriteCombining() {
  return (ReadMsr(MtrrCapabilityMsr) & MtrrCapWriteCombining) != 0 ? TRUE : FALSE;
}
