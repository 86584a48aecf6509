// The Framework HII package list: a count, the GUID pointer, then one pointer per package.
#include "driver/core/service_layer.h"
#include "driver/uefi/protocols/framework_hii.h"

VOID* BuildHiiPackageList(UINTN NumberOfPackages, const EFI_GUID* GuidId,
                          const VOID* const* Packages) {
  UINTN Size = sizeof(EFI_HII_PACKAGES) + sizeof(VOID*) * NumberOfPackages;
  EFI_HII_PACKAGES* List = static_cast<EFI_HII_PACKAGES*>(AllocateZeroedDriverPool(Size));
  if (List == nullptr) {
    return nullptr;
  }
  List->NumberOfPackages = NumberOfPackages;
  List->GuidId = GuidId;
  const VOID** Slots = reinterpret_cast<const VOID**>(List + 1);
  for (UINTN Index = 0; Index < NumberOfPackages; Index++) {
    Slots[Index] = Packages[Index];
  }
  return List;
}
