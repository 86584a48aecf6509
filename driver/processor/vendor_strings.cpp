// The vendor test and what follows from it: the brand string and the string tokens of the
// processor-version and manufacturer strings.
#include "driver/arch/primitives.h"
#include "driver/processor/cpuid_leaves.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINT32 BrandLeafCount = CpuidBrandLast - CpuidBrandFirst + 1;
constexpr UINT32 BrandBytesPerLeaf = 16;
static_assert(BrandLeafCount * BrandBytesPerLeaf == BrandStringLength);

// "GenuineQorix" as CPUID leaf 0 spells it in EBX, EDX, ECX.
constexpr UINT32 VendorEbx = 0x756E6547; // "Genu"
constexpr UINT32 VendorEdx = 0x51656E69; // "ineQ"
constexpr UINT32 VendorEcx = 0x7869726F; // "orix"

constexpr CHAR16 Space = u' ';

VOID StoreWordBytes(UINT32 Word, CHAR16* Characters) {
  for (UINT32 Byte = 0; Byte < 4; Byte++) {
    Characters[Byte] = static_cast<CHAR16>((Word >> (8 * Byte)) & 0xFF);
  }
}

// The 48 characters of the three brand leaves, each byte widened.
VOID ReadBrandCharacters(CHAR16* Characters) {
  for (UINT32 Leaf = 0; Leaf < BrandLeafCount; Leaf++) {
    CpuidResult Result;
    CpuidQuery(CpuidBrandFirst + Leaf, &Result);
    CHAR16* Out = Characters + Leaf * BrandBytesPerLeaf;
    StoreWordBytes(Result.Eax, Out);
    StoreWordBytes(Result.Ebx, Out + 4);
    StoreWordBytes(Result.Ecx, Out + 8);
    StoreWordBytes(Result.Edx, Out + 12);
  }
}

// The brand leaves exist only when the highest extended leaf reaches the last of them.
BOOLEAN HasBrandLeaves() {
  if (!HasExtendedLeaf(CpuidBrandLast)) {
    return FALSE;
  }
  CpuidResult First;
  CpuidQuery(CpuidBrandFirst, &First);
  return First.Eax != 0 ? TRUE : FALSE;
}

} // namespace

BOOLEAN HasExtendedLeaf(UINT32 Leaf) {
  CpuidResult Highest;
  CpuidQuery(CpuidHighestExtended, &Highest);
  return Highest.Eax >= Leaf ? TRUE : FALSE;
}

BOOLEAN IsGenuineVendor() {
  CpuidResult Vendor;
  CpuidQuery(CpuidVendor, &Vendor);
  return (Vendor.Ebx == VendorEbx && Vendor.Edx == VendorEdx && Vendor.Ecx == VendorEcx) ? TRUE
                                                                                         : FALSE;
}

VOID ReadBrandString(BOOLEAN* BrandValid, CHAR16* BrandString, UINT16* VersionToken) {
  *BrandValid = FALSE;
  if (!IsGenuineVendor()) {
    *VersionToken = StringTokenUnknown;
    return;
  }
  *VersionToken = VersionTokenGenuine;
  if (!HasBrandLeaves()) {
    return;
  }
  CHAR16 Characters[BrandStringLength];
  ReadBrandCharacters(Characters);
  // The scan ends with the 48 characters. A brand of spaces alone, or spaces and then NULs, names
  // nothing: it is taken as no brand, so that the version string falls back to the token.
  UINTN Skipped = 0;
  while (Skipped < BrandStringLength && Characters[Skipped] == Space) {
    Skipped++;
  }
  if (Skipped == BrandStringLength || Characters[Skipped] == 0) {
    return;
  }
  UINTN Length = BrandStringLength - Skipped;
  for (UINTN Index = 0; Index < Length; Index++) {
    BrandString[Index] = Characters[Skipped + Index];
  }
  BrandString[Length] = 0;
  *BrandValid = TRUE;
}

UINT16 GetManufacturerToken() {
  return IsGenuineVendor() ? ManufacturerTokenGenuine : StringTokenUnknown;
}
