// The feature-control register (MSR 0x3A): its feature bits are programmed while it is unlocked,
// and its lock bit then keeps them until the next reset.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/uefi/guids.h"

namespace {

struct SettingIgnoredData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Offset;
};
static_assert(sizeof(SettingIgnoredData) == StatusCodeDataHeaderSize + SettingIgnoredDataSize);

UINT64 WithBits(UINT64 Value, UINT64 Bits, BOOLEAN On) {
  return On ? (Value | Bits) : (Value & ~Bits);
}

} // namespace

// A register an earlier boot phase locked (a warm reset keeps the lock) refuses every write; only
// its value is recorded, as the processor holds it, lock bit and all, so that the resume path
// locks it as it was.
VOID ProgramFeatureControl(UINT64 On) {
  UINT64 Value = ReadMsr(FeatureControlMsr);
  if ((Value & FeatureControlLocked) != 0) {
    RecordMsrForS3(FeatureControlMsr, Value);
    return;
  }
  UINT64 New = Value;
  if ((FeatureCapabilityMask & FeatureVmxOutsideSmx) != 0) {
    New = WithBits(New, FeatureControlVmxOutsideSmx, (On & FeatureVmxOutsideSmx) != 0);
  }
  if ((FeatureCapabilityMask & FeatureControlLock) != 0) {
    New = WithBits(New, FeatureControlLockFeatureBits, (On & FeatureControlLock) != 0);
  }
  // Bit 3 of the register is reserved: the platform's setting for it is not written (it would
  // fault), only its request for the lock is kept. ReportIgnoredSettings says so once.
  if (PlatformCpuInfo.FeatureControlBit3 != 0) {
    FeatureLockRequest = TRUE;
  }
  if (New != Value) {
    WriteMsrAndRecord(FeatureControlMsr, New);
  }
}

// A register found locked was recorded by ProgramFeatureControl already; a second locked entry
// would be a write of a locked register on resume.
VOID LockFeatureControl(BOOLEAN Requested) {
  if (!Requested) {
    return;
  }
  UINT64 Value = ReadMsr(FeatureControlMsr);
  if ((Value & FeatureControlLocked) == 0) {
    WriteMsrAndRecord(FeatureControlMsr, Value | FeatureControlLocked);
  }
}

VOID ReportIgnoredSettings() {
  if (PlatformCpuInfo.FeatureControlBit3 == 0) {
    return;
  }
  SettingIgnoredData Data;
  Data.Header.HeaderSize = StatusCodeDataHeaderSize;
  Data.Header.Size = SettingIgnoredDataSize;
  Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  Data.Offset = offsetof(PLATFORM_CPU_INFO, FeatureControlBit3);
  ReportCpuStatusCode(CpuErrorMinor, CpuSettingIgnored, 0, &EFI_STANDARD_CALLER_ID_GUID,
                      &Data.Header);
}
