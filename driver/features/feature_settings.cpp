// BuildFeatureSettings: which optional features the platform's setting bytes allow.
#include "driver/arch/primitives.h"
#include "driver/features/features.h"

namespace {

// MpSystemData offsets of the setting bytes (platform CPU protocol offsets beside them).
constexpr UINTN SettingLockRequest = 0x0A;        // protocol 0x68
constexpr UINTN SettingFeatureControlLock = 0x0C; // protocol 0x75
constexpr UINTN SettingVmxOutsideSmx = 0x08;      // protocol 0x5C
constexpr UINTN SettingExecuteDisable = 0x0F;     // protocol 0x6B
constexpr UINTN SettingEnhancedSpeedStep = 0x1E;  // protocol 0x71
constexpr UINTN SettingBit25 = 0x06;              // protocol 0x70
constexpr UINTN SettingCState = 0x19;             // protocol 0x6C, also needed by 0x010
constexpr UINTN SettingPlatformOnly = 0x21;       // protocol 0x6A
constexpr UINTN SettingBit17 = 0x2B;              // protocol 0x9D
constexpr UINTN NoSecondSetting = 0;

// A feature is allowed when its setting byte, and its second byte where it has one, are not 0;
// the table keeps the order in which the bits are tested. Its fields are as narrow as its values
// allow, since the table lives in the image: a constant that did not fit would not compile (a
// narrowing conversion in the braces).
struct FeatureSetting {
  UINT32 Feature;
  UINT8 Offset;
  UINT8 SecondOffset;
};
constexpr FeatureSetting FeatureSettings[] = {
    {FeatureEnhancedSpeedStep, SettingEnhancedSpeedStep, NoSecondSetting},
    {FeatureVmxOutsideSmx, SettingVmxOutsideSmx, NoSecondSetting},
    {FeatureControlLock, SettingFeatureControlLock, NoSecondSetting},
    {FeatureExecuteDisable, SettingExecuteDisable, NoSecondSetting},
    {FeatureBit25, SettingCState, SettingBit25},
    {FeaturePlatformOnly, SettingPlatformOnly, NoSecondSetting},
    {FeatureCState, SettingCState, NoSecondSetting},
    {FeatureBit17, SettingBit17, NoSecondSetting},
};

BOOLEAN Allowed(const UINT8* Settings, const FeatureSetting& Setting) {
  if (Settings[Setting.Offset] == 0) {
    return FALSE;
  }
  return Setting.SecondOffset == NoSecondSetting || Settings[Setting.SecondOffset] != 0;
}

} // namespace

// Without MpSystemData no setting byte allows anything.
VOID BuildFeatureSettings(VOID* MpData) {
  const UINT8* Settings = static_cast<const UINT8*>(MpData);
  SpinLockRelease(&FeatureCapabilityLock);
  FeatureLockRequest = Settings != nullptr && Settings[SettingLockRequest] != 0 ? TRUE : FALSE;
  FeatureCapabilityMask = ~0ull;
  FeatureSettingMask = ~0ull;
  for (const FeatureSetting& Setting : FeatureSettings) {
    if (Settings == nullptr || !Allowed(Settings, Setting)) {
      FeatureSettingMask &= ~static_cast<UINT64>(Setting.Feature);
    }
  }
  if (Settings != nullptr && Settings[SettingFeatureControlLock] != 0) {
    FeatureLockRequest = TRUE;
  }
}
