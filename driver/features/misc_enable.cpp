// The miscellaneous-enable register (MSR 0x1A0): its fixed enables, and the bits the platform's
// setting bytes choose.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/processor/cpuid_leaves.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINT32 FamilyShift = 8;
constexpr UINT32 FamilyMask = 0xF;

// MpSystemData offsets of the setting bytes read here (the platform CPU protocol offset each is
// copied from is given beside it).
constexpr UINTN SettingMiscEnableBit0 = 0x10;  // protocol 0x78
constexpr UINTN SettingMiscEnableBit22 = 0x03; // protocol 0x21
constexpr UINTN SettingMiscEnableBit23 = 0x0D; // protocol 0x7E
constexpr UINTN SettingMiscEnableBit18 = 0x0E; // protocol 0x7F

struct MiscEnableSetting {
  UINTN Offset;
  UINT64 Bit;
};
constexpr MiscEnableSetting MiscEnableSettings[] = {
    {SettingMiscEnableBit0, MiscEnableBit0},
    {SettingMiscEnableBit22, MiscEnableBit22},
    {SettingMiscEnableBit23, MiscEnableBit23},
    {SettingMiscEnableBit18, MiscEnableBit18},
};

VOID SetBitAndRecord(UINT32 Msr, UINT64 Bit) {
  UINT64 Value = ReadMsr(Msr) | Bit;
  WriteMsr(Msr, Value);
  WriteMsrAndRecord(Msr, Value);
}

BOOLEAN ExecuteDisableEnumerated() {
  if (!HasExtendedLeaf(CpuidExtendedFeatures)) {
    return FALSE;
  }
  CpuidResult Extended;
  CpuidQuery(CpuidExtendedFeatures, &Extended);
  return (Extended.Edx & CpuidExecuteDisable) != 0 ? TRUE : FALSE;
}

UINT64 MiscEnableBitsNotEnumerated() {
  CpuidResult Features;
  CpuidQuery(CpuidFeatures, &Features);
  CpuidResult Highest;
  CpuidQuery(CpuidVendor, &Highest);
  UINT64 Absent = 0;
  if ((Features.Ecx & CpuidEist) == 0) {
    Absent |= MiscEnableBit16 | MiscEnableBit20;
  }
  if ((Features.Ecx & CpuidMonitor) == 0) {
    Absent |= MiscEnableBit18;
  }
  if ((Features.Ecx & CpuidXtpr) == 0) {
    Absent |= MiscEnableBit23;
  }
  if (!ExecuteDisableEnumerated()) {
    Absent |= MiscEnableBit34;
  }
  if (Highest.Eax <= CpuidLimitedHighestLeaf) {
    Absent |= MiscEnableBit22;
  }
  if (((Features.Eax >> FamilyShift) & FamilyMask) != CpuidFamilyNetBurst) {
    Absent |= MiscEnableThirdLevelCacheDisable;
  }
  return Absent;
}

} // namespace

// A bit the register holds set is there whatever CPUID says: setting bit 34 (XD disable) or 22
// (the CPUID limit) hides the very feature that enumerates it.
UINT64 MiscEnableBitsPresent(UINT64 Bits) {
  UINT64 Held = ReadMsr(MiscEnableMsr);
  return Bits & (~MiscEnableBitsNotEnumerated() | Held);
}

VOID SetMiscEnableBit(BOOLEAN On, UINT64 Bits) {
  Bits = MiscEnableBitsPresent(Bits);
  if (Bits == 0) {
    return;
  }
  UINT64 Value = ReadMsr(MiscEnableMsr);
  Value = On ? (Value | Bits) : (Value & ~Bits);
  WriteMsr(MiscEnableMsr, Value);
}

// Each register is written once plainly and once through WriteMsrAndRecord, so that the S3 table
// holds the value.
VOID ProgramMiscEnableBase() {
  SetBitAndRecord(MiscEnableMsr, MiscEnableBit3);
  SetBitAndRecord(PowerManagementMsr, PowerManagementBit21);
}

EFIAPI VOID ProgramMiscEnableFromSettings(VOID* MpData) {
  const UINT8* Settings = static_cast<const UINT8*>(MpData);
  ProgramMiscEnableBase();
  if (Settings == nullptr) {
    return;
  }
  for (const MiscEnableSetting& Setting : MiscEnableSettings) {
    SetMiscEnableBit(Settings[Setting.Offset] != 0 ? TRUE : FALSE, Setting.Bit);
  }
  EnableMachineCheck(Settings[MachineCheckSettingOffset]);
}
