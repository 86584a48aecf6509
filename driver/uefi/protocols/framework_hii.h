// Framework HII protocol and its package list.
#pragma once

#include "driver/uefi/base_types.h"

typedef UINT16 STRING_REF;
typedef UINT32 RELOFST; // offset from the start of the pack that holds it

// Every Framework HII pack starts with this header; a string package is a chain of string packs
// ended by a header of length 0.
struct __attribute__((packed)) EFI_HII_PACK_HEADER {
  UINT32 Length; // of the whole pack, header included
  UINT16 Type;
};
static_assert(sizeof(EFI_HII_PACK_HEADER) == 6);

constexpr UINT16 EFI_HII_STRING = 2;

// A string pack: this header, NumStringPointers offsets (one per token from 0), then the UTF-16
// strings they point at. The language names are strings of the same pack.
struct __attribute__((packed)) EFI_HII_STRING_PACK {
  EFI_HII_PACK_HEADER Header;
  RELOFST LanguageNameString;
  RELOFST PrintableLanguageName;
  UINT32 NumStringPointers;
  UINT32 Attributes;
};
static_assert(sizeof(EFI_HII_STRING_PACK) == 22);
static_assert(offsetof(EFI_HII_STRING_PACK, LanguageNameString) == 0x06);
static_assert(offsetof(EFI_HII_STRING_PACK, PrintableLanguageName) == 0x0A);
static_assert(offsetof(EFI_HII_STRING_PACK, NumStringPointers) == 0x0E);
static_assert(offsetof(EFI_HII_STRING_PACK, Attributes) == 0x12);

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
