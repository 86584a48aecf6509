// Walking the HOB list that an earlier boot phase left.
#include "driver/core/service_layer.h"

namespace {

UINT8* HobBytes(EFI_HOB_GENERIC_HEADER* Hob) {
  return reinterpret_cast<UINT8*>(Hob);
}

EFI_HOB_GENERIC_HEADER* NextHob(EFI_HOB_GENERIC_HEADER* Hob) {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(HobBytes(Hob) + Hob->HobLength);
}

// HOB lengths are multiples of 8, so that every HOB starts on its natural alignment.
constexpr UINT16 HobLengthGranularity = 8;

// The end HOB, or a HOB whose length would stop the walk from moving on or would put the next
// header at a misaligned address.
BOOLEAN EndsWalk(const EFI_HOB_GENERIC_HEADER* Hob) {
  return Hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST ||
         Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) ||
         Hob->HobLength % HobLengthGranularity != 0;
}

} // namespace

EFI_HOB_GENERIC_HEADER* FindHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER* Start) {
  if (Start == nullptr) {
    return nullptr;
  }
  for (EFI_HOB_GENERIC_HEADER* Hob = Start; !EndsWalk(Hob); Hob = NextHob(Hob)) {
    if (Hob->HobType == Type) {
      return Hob;
    }
  }
  return Start;
}

EFI_STATUS FindGuidHob(EFI_HOB_GENERIC_HEADER** HobList, const EFI_GUID* Guid, VOID** Data,
                       UINTN* DataSize) {
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (;;) {
    if (EndsWalk(*HobList)) {
      return EFI_NOT_FOUND;
    }
    EFI_HOB_GENERIC_HEADER* Hob = FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, *HobList);
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob->HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      return EFI_NOT_FOUND;
    }
    BOOLEAN Found = Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
                    GuidsEqual(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob)->Name, Guid);
    if (Found) {
      *Data = HobBytes(Hob) + sizeof(EFI_HOB_GUID_TYPE);
      if (DataSize != nullptr) {
        *DataSize = Hob->HobLength - sizeof(EFI_HOB_GUID_TYPE);
      }
    }
    *HobList = NextHob(Hob);
    if (Found) {
      return EFI_SUCCESS;
    }
  }
}
