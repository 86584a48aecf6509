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
BOOLEAN X2ApicCapable() {
  if (PlatformCpuInfo.Capable200 == 0) {
    return FALSE;
  }
  CpuidResult Features;
  CpuidQuery(1, &Features);
  if ((Features.Ecx & CpuidX2Apic) == 0) {
    return FALSE;
  }
  return (ReadMsr(ApicBaseMsr) & (ApicBaseX2ApicMode | ApicBaseGlobalEnable)) != 0 ? TRUE : FALSE;
}

struct PlatformCapability {
  UINT64 Feature;
  UINT8 PLATFORM_CPU_INFO::*Field;
};
constexpr PlatformCapability PlatformCapabilities[] = {
    {FeatureEnhancedSpeedStep, &PLATFORM_CPU_INFO::Capable008},
    {FeatureExecuteDisable, &PLATFORM_CPU_INFO::Capable004},
    {FeatureVmxOutsideSmx, &PLATFORM_CPU_INFO::Capable002},
    {FeatureControlLock, &PLATFORM_CPU_INFO::Capable001},
    {FeaturePlatformOnly, &PLATFORM_CPU_INFO::Capable040},
};

} // namespace

UINT64 ProcessorFeatureCapabilities() {
  UINT64 Capable = FeatureBit17 | FeatureBit25;
  for (const PlatformCapability& Capability : PlatformCapabilities) {
    if (PlatformCpuInfo.*Capability.Field != 0) {
      Capable |= Capability.Feature;
    }
  }
  if (X2ApicCapable()) {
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
