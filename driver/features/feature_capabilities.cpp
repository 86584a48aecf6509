// Which optional features each processor can support: the common set is what every processor
// reported, and it is published to the platform at the end.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"

namespace {

// The C-state configuration needs a platform that allows states deeper than C1.
constexpr UINT8 ShallowestConfigurableCState = 1;

// x2APIC mode is offered by the platform record, but only a processor whose CPUID reports x2APIC
// can enter it, and only from an enabled APIC (bit 10 or 11 of MSR 0x1B).
BOOLEAN X2ApicCapable(UINT32 CpuidEcx) {
  if (PlatformCpuInfo.Capable200 == 0 || (CpuidEcx & CpuidX2Apic) == 0) {
    return FALSE;
  }
  return (ReadMsr(ApicBaseMsr) & (ApicBaseX2ApicMode | ApicBaseGlobalEnable)) != 0 ? TRUE : FALSE;
}

// Each feature the platform record offers, and what the processor's CPUID leaf 1 ECX must report
// for the bits it programs to exist: the EIST bits of MSR 0x1A0 need EIST, the feature-control
// bits of VMX outside SMX need VMX, those of the lock feature (VMX inside SMX and the SENTER
// enables) need VMX and SMX.
struct PlatformCapability {
  UINT64 Feature;
  UINT8 PLATFORM_CPU_INFO::*Field;
  UINT32 CpuidEcx;
};
constexpr PlatformCapability PlatformCapabilities[] = {
    {FeatureEnhancedSpeedStep, &PLATFORM_CPU_INFO::Capable008, CpuidEist},
    {FeatureExecuteDisable, &PLATFORM_CPU_INFO::Capable004, 0},
    {FeatureVmxOutsideSmx, &PLATFORM_CPU_INFO::Capable002, CpuidVmx},
    {FeatureControlLock, &PLATFORM_CPU_INFO::Capable001, CpuidVmx | CpuidSmx},
    {FeaturePlatformOnly, &PLATFORM_CPU_INFO::Capable040, 0},
};

} // namespace

UINT64 ProcessorFeatureCapabilities() {
  CpuidResult Features;
  CpuidQuery(1, &Features);
  UINT64 Capable = FeatureBit17 | FeatureBit25;
  for (const PlatformCapability& Capability : PlatformCapabilities) {
    if (PlatformCpuInfo.*Capability.Field != 0 &&
        (Features.Ecx & Capability.CpuidEcx) == Capability.CpuidEcx) {
      Capable |= Capability.Feature;
    }
  }
  // XD disable (bit 34 of MSR 0x1A0) is enumerated by an extended leaf.
  if (MiscEnableBitsPresent(MiscEnableBit34) == 0) {
    Capable &= ~FeatureExecuteDisable;
  }
  if (X2ApicCapable(Features.Ecx)) {
    Capable |= FeatureX2Apic;
  }
  UINT8 MaxCState = PlatformCpuInfo.MaxCState;
  if (PlatformCpuInfo.Capable400 != 0 && MaxCState > ShallowestConfigurableCState) {
    Capable |= FeatureCState;
    if (CStateLimit > MaxCState) {
      CStateLimit = MaxCState;
    }
  }
  return Capable;
}

EFIAPI VOID CollectFeatureCapabilities(VOID*) {
  UINT64 Capable = ProcessorFeatureCapabilities();
  SpinLockAcquire(&FeatureCapabilityLock);
  FeatureCapabilityMask &= Capable;
  SpinLockRelease(&FeatureCapabilityLock);
}

VOID PublishFeatureCapabilities() {
  PlatformWriteQword(PlatformFeatureCapabilityMaskOffset, FeatureCapabilityMask);
}
