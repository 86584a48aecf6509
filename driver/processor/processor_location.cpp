// The processor's place in the package/core/thread hierarchy, from its initial APIC ID: through
// the topology levels of CPUID leaf 0xB where the processor has them, else from the logical
// processor count of leaf 1 and the core count of leaf 4.
#include "driver/arch/primitives.h"
#include "driver/processor/cpuid_leaves.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINT32 LevelTypeThread = 1;
constexpr UINT32 LevelTypeCore = 2;
// Real processors have a handful of levels. The next sub-leaf is the level type just read, so
// a processor that answers a level type pointing back at itself would otherwise loop for ever.
constexpr UINT32 MaximumTopologyReads = 16;

struct Location {
  UINT32 Package, ZeroField, Core, Thread;
};

UINT32 InitialApicId(const CpuidResult& Features) {
  return Features.Ebx >> 24;
}

UINT32 LowBits(UINT32 Value, UINT32 Bits) {
  return Value & ((1u << Bits) - 1);
}

VOID LocateByTopologyLeaf(UINT32 ApicId, Location* Out) {
  UINT32 Shift = 0;
  UINT32 SubLeaf = 0;
  for (UINT32 Read = 0; Read < MaximumTopologyReads; Read++) {
    CpuidResult Level;
    CpuidQueryEx(CpuidTopology, SubLeaf, &Level);
    UINT32 Type = (Level.Ecx >> 8) & 0xFF;
    UINT32 Bits = Level.Eax & 0xF;
    SubLeaf = Type;
    if (Type == LevelTypeThread) {
      Out->Thread = LowBits(ApicId, Bits) >> Shift;
      Shift = Bits;
    } else if (Type == LevelTypeCore) {
      Out->Core = LowBits(ApicId, Bits) >> Shift;
      Shift = Bits;
    } else {
      Out->ZeroField = 0;
      Out->Package = ApicId >> Shift;
    }
    if (Level.Eax == 0 && Level.Ebx == 0) {
      return;
    }
  }
}

// The number of times Count can be halved while above 1.
UINT32 FloorLog2(UINT32 Count) {
  UINT32 Halvings = 0;
  while (Count > 1) {
    Count >>= 1;
    Halvings++;
  }
  return Halvings;
}

// A logical processor count of 0 (leaf 1 does not report one) is taken as one logical processor
// per package, so that the mask below does not become all ones.
VOID LocateByLegacyLeaves(const CpuidResult& Features, UINT32 ApicId, Location* Out) {
  UINT32 LogicalCount = (Features.Ebx >> 16) & 0xFF;
  if (LogicalCount == 0) {
    LogicalCount = 1;
  }
  UINT32 Mask = LogicalCount - 1;
  CpuidResult Cache;
  CpuidQueryEx(CpuidCacheParameters, 0, &Cache);
  BOOLEAN MultiThreaded = Mask > (Cache.Eax >> 26) ? TRUE : FALSE;
  Out->Package = ApicId >> FloorLog2(LogicalCount);
  Out->ZeroField = 0;
  if (MultiThreaded) {
    Out->Core = (ApicId & Mask) >> 1;
    Out->Thread = (ApicId & Mask) & 1;
  } else {
    Out->Core = ApicId & Mask;
    Out->Thread = 0;
  }
}

} // namespace

VOID GetProcessorLocation(UINT32* Package, UINT32* ZeroField, UINT32* Core, UINT32* Thread) {
  CpuidResult Vendor;
  CpuidQuery(CpuidVendor, &Vendor);
  CpuidResult Features;
  CpuidQuery(CpuidFeatures, &Features);
  UINT32 ApicId = InitialApicId(Features);
  Location Found = {*Package, *ZeroField, *Core, *Thread};
  if (Vendor.Eax >= CpuidTopology) {
    LocateByTopologyLeaf(ApicId, &Found);
  } else {
    LocateByLegacyLeaves(Features, ApicId, &Found);
  }
  *Package = Found.Package;
  *ZeroField = Found.ZeroField;
  *Core = Found.Core;
  *Thread = Found.Thread;
}
