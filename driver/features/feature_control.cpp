// The feature-control register (MSR 0x3A): its feature bits are programmed while it is unlocked,
// and its lock bit then keeps them until the next reset.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/platform/platform_cpu_info.h"

namespace {

UINT64 WithBits(UINT64 Value, UINT64 Bits, BOOLEAN On) {
  return On ? (Value | Bits) : (Value & ~Bits);
}

} // namespace

// A register an earlier boot phase locked refuses every write; only its value is recorded, with
// the lock bit clear, as if this processor had programmed it.
VOID ProgramFeatureControl(UINT64 On) {
  UINT64 Value = ReadMsr(FeatureControlMsr);
  if ((Value & FeatureControlLocked) != 0) {
    RecordMsrForS3(FeatureControlMsr, Value & ~FeatureControlLocked);
    return;
  }
  UINT64 New = Value;
  if ((FeatureCapabilityMask & FeatureVmxOutsideSmx) != 0) {
    New = WithBits(New, FeatureControlVmxOutsideSmx, (On & FeatureVmxOutsideSmx) != 0);
  }
  if ((FeatureCapabilityMask & FeatureControlLock) != 0) {
    New = WithBits(New, FeatureControlLockFeatureBits, (On & FeatureControlLock) != 0);
  }
  if (PlatformCpuInfo.FeatureControlBit3 != 0) {
    New |= FeatureControlBit3;
    FeatureLockRequest = TRUE;
  }
  if (New != Value) {
    WriteMsrAndRecord(FeatureControlMsr, New);
  }
}

VOID LockFeatureControl(BOOLEAN Requested) {
  if (!Requested) {
    return;
  }
  UINT64 Value = ReadMsr(FeatureControlMsr);
  if ((Value & FeatureControlLocked) == 0) {
    WriteMsrAndRecord(FeatureControlMsr, Value | FeatureControlLocked);
  } else {
    RecordMsrForS3(FeatureControlMsr, Value);
  }
}
