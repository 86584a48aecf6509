// ProgramFeatures: on the calling processor, every optional feature that all processors can
// support is switched on or off as the platform allows, then the feature-control register is
// locked when requested and the local APIC is set up again.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"

namespace {

BOOLEAN Capable(UINT64 Feature) {
  return (FeatureCapabilityMask & Feature) != 0 ? TRUE : FALSE;
}

BOOLEAN IsOn(UINT64 On, UINT64 Feature) {
  return (On & Feature) != 0 ? TRUE : FALSE;
}

VOID ProgramEnhancedSpeedStep(BOOLEAN On) {
  if (!On) {
    SetMiscEnableBit(FALSE, MiscEnableBit16);
    return;
  }
  SetMiscEnableBit(TRUE, MiscEnableBit16);
  SetMiscEnableBit(TRUE, MiscEnableBit20);
}

} // namespace

// The writes of MSR 0x1A0 are recorded once, with their combined result, after the last of them.
EFIAPI VOID ProgramFeatures(VOID*) {
  UINT64 On = FeatureCapabilityMask & FeatureSettingMask;
  if (Capable(FeatureBit17)) {
    SetMiscEnableBit(IsOn(On, FeatureBit17), MiscEnableBit17);
  }
  if (Capable(FeatureBit25)) {
    SetMiscEnableBit(IsOn(On, FeatureBit25), MiscEnableBit25);
  }
  if (IsOn(On, FeatureCState)) {
    ProgramCStateConfiguration();
  }
  if (Capable(FeatureEnhancedSpeedStep)) {
    ProgramEnhancedSpeedStep(IsOn(On, FeatureEnhancedSpeedStep));
  }
  if (Capable(FeatureExecuteDisable)) {
    // The register's bit disables the feature.
    SetMiscEnableBit(IsOn(On, FeatureExecuteDisable) ? FALSE : TRUE, MiscEnableBit34);
  }
  ProgramFeatureControl(On);
  if (Capable(FeatureX2Apic)) {
    EnableX2ApicMode();
  }
  WriteMsrAndRecord(MiscEnableMsr, ReadMsr(MiscEnableMsr));
  LockFeatureControl(FeatureLockRequest);
  ProgramVirtualWireMode((ReadMsr(ApicBaseMsr) & ApicBaseBsp) != 0 ? TRUE : FALSE);
}
