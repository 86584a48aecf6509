// The driver's strings: two Framework string packs (English and a second language whose strings
// are empty) and the end marker, registered once with the HII database at start-up. The Data Hub
// records name these strings by token.
#pragma once

#include "driver/uefi/protocols/framework_hii.h"

constexpr UINT32 StringPackTokenCount = 6;

// Tokens 0 and 1 are each pack's language name and printable language name; the version,
// "Unknown" and manufacturer tokens are declared with the identification record.
constexpr STRING_REF StringTokenLanguageName = 0;
constexpr STRING_REF StringTokenPrintableLanguageName = 1;
constexpr STRING_REF StringTokenSocketDesignation = 5; // "U1PR"

struct __attribute__((packed)) EnglishStringPack {
  EFI_HII_STRING_PACK Header;
  RELOFST StringOffsets[StringPackTokenCount];
  CHAR16 LanguageName[4];          // "eng"
  CHAR16 PrintableLanguageName[8]; // "English"
  CHAR16 Version[27];
  CHAR16 Unknown[8];
  CHAR16 Manufacturer[21];
  CHAR16 SocketDesignation[5];
};
static_assert(sizeof(EnglishStringPack) == 0xC0);
static_assert(offsetof(EnglishStringPack, StringOffsets) == 0x16);
static_assert(offsetof(EnglishStringPack, LanguageName) == 0x2E);
static_assert(offsetof(EnglishStringPack, PrintableLanguageName) == 0x36);
static_assert(offsetof(EnglishStringPack, Version) == 0x46);
static_assert(offsetof(EnglishStringPack, Unknown) == 0x7C);
static_assert(offsetof(EnglishStringPack, Manufacturer) == 0x8C);
static_assert(offsetof(EnglishStringPack, SocketDesignation) == 0xB6);

// The second language: its names, then tokens 2 to 5 as empty strings.
struct __attribute__((packed)) SecondLanguageStringPack {
  EFI_HII_STRING_PACK Header;
  RELOFST StringOffsets[StringPackTokenCount];
  CHAR16 LanguageName[4];
  CHAR16 PrintableLanguageName[4];
  CHAR16 EmptyStrings[StringPackTokenCount - 2];
};
static_assert(sizeof(SecondLanguageStringPack) == 0x46);
static_assert(offsetof(SecondLanguageStringPack, LanguageName) == 0x2E);
static_assert(offsetof(SecondLanguageStringPack, PrintableLanguageName) == 0x36);
static_assert(offsetof(SecondLanguageStringPack, EmptyStrings) == 0x3E);

struct __attribute__((packed)) DriverStringData {
  EnglishStringPack English;
  SecondLanguageStringPack SecondLanguage;
  EFI_HII_PACK_HEADER End; // length 0
};
static_assert(sizeof(DriverStringData) == 268);
static_assert(offsetof(DriverStringData, SecondLanguage) == 0xC0);
static_assert(offsetof(DriverStringData, End) == 0x106);

extern const DriverStringData DriverStrings;

// The package to register: the start of the string data.
const VOID* DriverStringPack();
