// The miscellaneous-enable register (MSR 0x1A0): its fixed enables, and the bits the platform's
// setting bytes choose.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"

namespace {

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

} // namespace

VOID SetMiscEnableBit(BOOLEAN On, UINT64 Bits) {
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
