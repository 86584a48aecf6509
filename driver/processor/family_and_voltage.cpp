// The processor-family code and the processor voltage, chosen by platform settings.
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/processor_identification.h"

namespace {

// Derives the family and voltage that FillProcessorIdentification records from the vendor check,
// the platform's selector and VariantCode; neither value is measured.
constexpr UINT32 FamilyOfOtherVendors = 2;
constexpr UINT32 FamilyDefault = 1;
constexpr UINT32 FamilyOfSelector3 = 0xB3;
constexpr UINT32 FamilyOfSelector2 = 0xB9;
constexpr UINT32 FamilyOfSelector1WithoutVariant = 0xBF;

constexpr UINT32 VariantWithFixedVoltage = 9;
constexpr UINT16 FixedVoltageMillivolts = 1160;

} // namespace

UINT32 GetProcessorFamily() {
  // Tested first, so the platform's selector has no say for other vendors.
  if (!IsGenuineVendor()) {
    return FamilyOfOtherVendors;
  }
  switch (PlatformDword(PlatformFamilySelectorOffset)) {
  case 3:
    return FamilyOfSelector3;
  case 1:
    // Only selector 1 consults VariantCode: 0 gives 0xBF, while 9 gives 1.
    return PlatformCpuInfo.VariantCode != 0 ? FamilyDefault : FamilyOfSelector1WithoutVariant;
  case 2:
    return FamilyOfSelector2;
  default:
    return FamilyDefault;
  }
}

UINT16 GetProcessorVoltage() {
  // Variant 9 gives 1160 mV whatever the family; any other variant gives 0.
  return PlatformCpuInfo.VariantCode == VariantWithFixedVoltage ? FixedVoltageMillivolts : 0;
}
