// The constant string data. Each pack's offsets are counted from the start of that pack, and the
// strings follow the offset array in token order, so each offset is the previous one plus the
// previous string's size.
#include "driver/records/string_pack.h"

namespace {

// Tokens 0 and 1 are also the pack's language name and printable language name.
template <typename Pack> constexpr EFI_HII_STRING_PACK StringPackHeader() {
  return {{sizeof(Pack), EFI_HII_STRING},
          offsetof(Pack, LanguageName),
          offsetof(Pack, PrintableLanguageName),
          StringPackTokenCount,
          0};
}

} // namespace

const DriverStringData DriverStrings = {
    {StringPackHeader<EnglishStringPack>(),
     {offsetof(EnglishStringPack, LanguageName), offsetof(EnglishStringPack, PrintableLanguageName),
      offsetof(EnglishStringPack, Version), offsetof(EnglishStringPack, Unknown),
      offsetof(EnglishStringPack, Manufacturer), offsetof(EnglishStringPack, SocketDesignation)},
     u"eng",
     u"English",
     u"Qorix(R) Genuine processor",
     u"Unknown",
     u"Qorix(R) Corporation",
     u"U1PR"},
    {StringPackHeader<SecondLanguageStringPack>(),
     {offsetof(SecondLanguageStringPack, LanguageName),
      offsetof(SecondLanguageStringPack, PrintableLanguageName),
      offsetof(SecondLanguageStringPack, EmptyStrings),
      offsetof(SecondLanguageStringPack, EmptyStrings) + 2,
      offsetof(SecondLanguageStringPack, EmptyStrings) + 4,
      offsetof(SecondLanguageStringPack, EmptyStrings) + 6},
     u"uqi",
     u"UQI",
     {0, 0, 0, 0}},
    {0, EFI_HII_STRING}};

const VOID* DriverStringPack() {
  return &DriverStrings;
}
