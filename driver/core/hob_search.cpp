// Walking the HOB list that an earlier boot phase left. The list is outside input: every walk stays
// inside the bytes the list's PHIT HOB says it has.
#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"

namespace {

// The bytes of the HOB list: from its first HOB, the PHIT HOB, up to EfiEndOfHobList, where the
// end HOB starts. A walk reads no header and moves past no HOB that is not wholly inside them.
struct HobListBounds {
  UINTN Start;
  UINTN End;
};

// HOB lengths are multiples of 8, so that every HOB starts on its natural alignment.
constexpr UINT16 HobLengthGranularity = 8;

UINTN AddressOf(const VOID* Pointer) {
  return reinterpret_cast<UINTN>(Pointer);
}

// The configuration table's HOB list, when it starts with a PHIT HOB whose end lies past the PHIT
// itself; a list without one has no end to bound a walk, so nothing is found in it.
BOOLEAN FindHobListBounds(HobListBounds* Bounds) {
  VOID* List = nullptr;
  if (SystemTable == nullptr || EFI_ERROR(FindConfigurationTable(&EFI_HOB_LIST_GUID, &List)) ||
      List == nullptr) {
    return FALSE;
  }
  const EFI_HOB_HANDOFF_INFO_TABLE* Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(List);
  if (Phit->Header.HobType != EFI_HOB_TYPE_HANDOFF ||
      Phit->Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return FALSE;
  }
  UINT64 End = Phit->EfiEndOfHobList;
  if (End < AddressOf(List) + Phit->Header.HobLength) {
    return FALSE;
  }
  Bounds->Start = AddressOf(List);
  Bounds->End = static_cast<UINTN>(End);
  return TRUE;
}

// Whether the walk may read the HOB at Hob and move past it: its header lies in the list, it is not
// the end HOB, and its length is that of a HOB ending inside the list. Anything else ends the walk
// as the end of the list does: a zero length would walk in place for ever, an odd one would leave
// the next header misaligned, and one running past the end would read what is no part of the list.
BOOLEAN WalkableHob(const HobListBounds& Bounds, const EFI_HOB_GENERIC_HEADER* Hob) {
  UINTN At = AddressOf(Hob);
  if (At < Bounds.Start || At >= Bounds.End || Bounds.End - At < sizeof(EFI_HOB_GENERIC_HEADER)) {
    return FALSE;
  }
  return Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST &&
         Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER) &&
         Hob->HobLength % HobLengthGranularity == 0 && Hob->HobLength <= Bounds.End - At;
}

EFI_HOB_GENERIC_HEADER* NextHob(EFI_HOB_GENERIC_HEADER* Hob) {
  return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength);
}

EFI_HOB_GENERIC_HEADER* FindHobOfTypeWithin(const HobListBounds& Bounds, UINT16 Type,
                                            EFI_HOB_GENERIC_HEADER* Start) {
  for (EFI_HOB_GENERIC_HEADER* Hob = Start; WalkableHob(Bounds, Hob); Hob = NextHob(Hob)) {
    if (Hob->HobType == Type) {
      return Hob;
    }
  }
  return Start;
}

} // namespace

EFI_HOB_GENERIC_HEADER* FindHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER* Start) {
  if (Start == nullptr) {
    return nullptr;
  }
  HobListBounds Bounds;
  if (!FindHobListBounds(&Bounds)) {
    return Start;
  }
  return FindHobOfTypeWithin(Bounds, Type, Start);
}

EFI_STATUS FindGuidHob(EFI_HOB_GENERIC_HEADER** HobList, const EFI_GUID* Guid, VOID** Data,
                       UINTN* DataSize) {
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HobListBounds Bounds;
  if (!FindHobListBounds(&Bounds)) {
    return EFI_NOT_FOUND;
  }
  for (;;) {
    if (!WalkableHob(Bounds, *HobList)) {
      return EFI_NOT_FOUND;
    }
    EFI_HOB_GENERIC_HEADER* Hob =
        FindHobOfTypeWithin(Bounds, EFI_HOB_TYPE_GUID_EXTENSION, *HobList);
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Hob->HobLength < sizeof(EFI_HOB_GUID_TYPE)) {
      return EFI_NOT_FOUND;
    }
    BOOLEAN Found = Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
                    GuidsEqual(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob)->Name, Guid);
    if (Found) {
      *Data = reinterpret_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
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
