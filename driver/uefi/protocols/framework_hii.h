// Framework HII protocol and its package list.
#pragma once

#include "driver/uefi/base_types.h"

typedef UINT16 STRING_REF;

// NumberOfPackages pointers to package headers follow the two fields.
struct EFI_HII_PACKAGES {
  UINTN NumberOfPackages;
  const EFI_GUID* GuidId;
};
static_assert(sizeof(EFI_HII_PACKAGES) == 16);

struct EFI_HII_PROTOCOL {
  EFIAPI EFI_STATUS (*NewPack)(EFI_HII_PROTOCOL* This, EFI_HII_PACKAGES* Packages,
                               EFI_HII_HANDLE* Handle);
  VOID* RemovePack;
  VOID* FindHandles;
  VOID* ExportDatabase;
  VOID* TestString;
  VOID* GetGlyph;
  VOID* GlyphToBlt;
  EFIAPI EFI_STATUS (*NewString)(EFI_HII_PROTOCOL* This, CHAR16* Language, EFI_HII_HANDLE Handle,
                                 STRING_REF* Reference, CHAR16* NewString);
  VOID* GetPrimaryLanguages;
  VOID* GetSecondaryLanguages;
  VOID* GetString;
  VOID* ResetStrings;
  VOID* GetLine;
  VOID* GetForms;
  VOID* GetDefaultImage;
  VOID* UpdateForm;
  VOID* GetKeyboardLayout;
};
static_assert(offsetof(EFI_HII_PROTOCOL, NewString) == 0x38);
static_assert(sizeof(EFI_HII_PROTOCOL) == 0x88);
