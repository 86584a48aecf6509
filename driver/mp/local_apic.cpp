// Identity and version of the calling processor's local APIC, in either APIC mode.
#include "driver/mp/local_apic.h"

#include "driver/arch/primitives.h"
#include "driver/processor/cpuid_leaves.h"

namespace {

constexpr UINT32 ApicVersionMask = 0xFF;
constexpr UINT32 XApicIdShift = 24;
constexpr UINT32 InitialApicIdShift = 24;

UINT32 GetX2ApicInfo(UINT64* Base, UINT32* Version) {
  if (Version != nullptr) {
    *Version = static_cast<UINT32>(ReadMsr(X2ApicVersionMsr)) & ApicVersionMask;
  }
  // Registers are reached through MSRs in this mode, so there is no mapped address to give.
  if (Base != nullptr) {
    *Base = 0;
  }
  return static_cast<UINT32>(ReadMsr(X2ApicIdMsr));
}

UINT32 GetXApicInfo(UINT64* Base, UINT32* Version) {
  UINT64 BaseMsr = ReadMsr(ApicBaseMsr);
  if ((BaseMsr & ApicBaseGlobalEnable) == 0) {
    BaseMsr |= ApicBaseGlobalEnable;
    WriteMsr(ApicBaseMsr, BaseMsr);
  }
  // Drops the flag bits below bit 12: 0xFEE00900 gives 0xFEE00000.
  UINT64 Address = BaseMsr & ApicBaseAddressMask;
  if (Base != nullptr) {
    *Base = Address;
  }
  if (Version != nullptr) {
    *Version = MmioRead32(Address + XApicVersionRegister) & ApicVersionMask;
  }
  return MmioRead32(Address + XApicIdRegister) >> XApicIdShift;
}

} // namespace

BOOLEAN IsX2ApicEnabled() {
  UINT64 Mode = ApicBaseGlobalEnable | ApicBaseX2ApicMode;
  // Both bits must be set: with global enable alone the masked value is 0x800, not 0xC00, and the
  // APIC counts as xAPIC.
  return (ReadMsr(ApicBaseMsr) & Mode) == Mode ? TRUE : FALSE;
}

BOOLEAN RunningOnBsp() {
  return (ReadMsr(ApicBaseMsr) & ApicBaseBsp) != 0 ? TRUE : FALSE;
}

UINT32 GetLocalApicInfo(UINT64* Base, UINT32* Version) {
  if (IsX2ApicEnabled()) {
    return GetX2ApicInfo(Base, Version);
  }
  // A globally disabled APIC also comes here, since IsX2ApicEnabled needs the enable bit, and
  // GetXApicInfo then turns it on.
  return GetXApicInfo(Base, Version);
}

UINT32 InitialApicId() {
  CpuidResult Features;
  CpuidQuery(CpuidFeatures, &Features);
  // Only eight bits wide, so at most 255; in x2APIC mode GetLocalApicInfo returns a 32-bit ID,
  // which can differ from this one.
  return Features.Ebx >> InitialApicIdShift;
}
