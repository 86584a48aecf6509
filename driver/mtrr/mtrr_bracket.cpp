// The BSP's bracket around every MTRR write: caching off (with its write-back flush, unless caching
// is off already) and the MTRRs off before, the MTRRs and fixed ranges on and caching on after.
#include "driver/arch/primitives.h"
#include "driver/mtrr/mtrr_model.h"

VOID PreMtrrChange() {
  CacheDisable();
  WriteMsr(MtrrDefaultTypeMsr, ReadMsr(MtrrDefaultTypeMsr) & ~(MtrrFixedRangeEnable | MtrrEnable));
}

VOID PostMtrrChange() {
  WriteMsr(MtrrDefaultTypeMsr, ReadMsr(MtrrDefaultTypeMsr) | MtrrFixedRangeEnable | MtrrEnable);
  CacheEnable();
}
