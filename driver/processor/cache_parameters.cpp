// The deterministic cache parameters (CPUID leaf 4) of each processor, read on the processor
// itself while it describes itself, for the cache records the BSP logs later.
#include "driver/processor/cache_parameters.h"

#include "driver/arch/primitives.h"
#include "driver/processor/cpuid_leaves.h"

namespace {

constexpr UINT32 LeafTwoUseLeafFour = 0xFF;
constexpr UINT32 LeafTwoWordInvalid = 0x80000000u;

// Descriptor 0xFF in leaf 2 says the caches are to be read from leaf 4.
BOOLEAN LeafTwoPointsToLeafFour() {
  CpuidResult Leaf2;
  CpuidQuery(CpuidCacheDescriptors, &Leaf2);
  const UINT32 Words[] = {Leaf2.Eax & ~0xFFu, Leaf2.Ebx, Leaf2.Ecx, Leaf2.Edx};
  for (UINT32 Word : Words) {
    if ((Word & LeafTwoWordInvalid) != 0) {
      continue;
    }
    for (UINT32 Byte = 0; Byte < 4; Byte++) {
      if (((Word >> (8 * Byte)) & 0xFF) == LeafTwoUseLeafFour) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

} // namespace

VOID StoreCacheParameters(UINT64 ProcessorNumber) {
  if (ProcessorNumber >= MaximumCpus) {
    return;
  }
  CpuidResult* Leaves = CacheParameterLeaves[ProcessorNumber];
  __builtin_memset(Leaves, 0, sizeof(CacheParameterLeaves[0]));
  CpuidResult Highest;
  CpuidQuery(CpuidVendor, &Highest);
  if (Highest.Eax < CpuidCacheParameters && !LeafTwoPointsToLeafFour()) {
    return;
  }
  for (UINT32 SubLeaf = 0; SubLeaf < CacheParameterLeafCount; SubLeaf++) {
    CpuidQueryEx(CpuidCacheParameters, SubLeaf, &Leaves[SubLeaf]);
    if ((Leaves[SubLeaf].Eax & CacheParameterTypeMask) == CacheParameterTypeNull) {
      break;
    }
  }
}
