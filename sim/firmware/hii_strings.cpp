// Parsing Framework string packs into languages and strings, and looking strings up.
#include "sim/firmware/hii_strings.h"

#include <cstring>

#include "driver/uefi/protocols/framework_hii.h"

namespace sim {

namespace {

// Copies the bytes because offsets in a package need not be aligned for T. The caller must make
// sure that the whole value lies inside the buffer.
template <typename T> T ReadAt(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// The NUL-terminated UTF-16 string at offset inside a pack of length bytes, or nullopt when the
// offset lies in the header or offset array, or no NUL ends it inside the pack.
std::optional<std::u16string> StringAt(const uint8_t* pack, uint64_t length, uint64_t first,
                                       uint64_t offset) {
  if (offset < first || offset >= length) {
    return std::nullopt;
  }
  std::u16string text;
  // Both bytes of a character must fit, so an odd last byte is never read: with length 7 and
  // offset 4 only the character at 4 is examined.
  for (uint64_t at = offset; at + 2 <= length; at += 2) {
    char16_t c = ReadAt<char16_t>(pack, at);
    if (c == 0) {
      return text;
    }
    text.push_back(c);
  }
  return std::nullopt;
}

// The caller must have checked that length covers the fixed header, which is read before any test
// here. On failure the reason goes to why, and the caller puts the pack's position in front of it.
std::optional<HiiLanguage> ParsePack(const uint8_t* pack, uint64_t length, std::string* why) {
  EFI_HII_STRING_PACK header = ReadAt<EFI_HII_STRING_PACK>(pack, 0);
  // The count is widened to 64 bits so that a huge one cannot wrap the product and slip past the
  // overrun test. The result is also the lowest offset at which a string may begin.
  uint64_t first = sizeof header + uint64_t{header.NumStringPointers} * sizeof(RELOFST);
  if (first > length) {
    *why = "its " + std::to_string(header.NumStringPointers) + " string offsets overrun it";
    return std::nullopt;
  }
  HiiLanguage language;
  auto name = StringAt(pack, length, first, header.LanguageNameString);
  auto printable = StringAt(pack, length, first, header.PrintableLanguageName);
  if (!name || !printable) {
    *why = "a language name lies outside its strings or has no NUL";
    return std::nullopt;
  }
  language.name = *name;
  language.printable_name = *printable;
  // A token is simply the index into the offset array, so the strings of every pack are numbered
  // from 0.
  for (uint32_t token = 0; token < header.NumStringPointers; token++) {
    RELOFST offset = ReadAt<RELOFST>(pack, sizeof header + token * sizeof(RELOFST));
    auto text = StringAt(pack, length, first, offset);
    if (!text) {
      *why = "the string of token " + std::to_string(token) +
             " lies outside its strings or has no NUL";
      return std::nullopt;
    }
    // Beyond 65536 offsets the narrowed key wraps, but the map then holds 65536 entries and
    // ParseStringPackage refuses it for too many tokens.
    language.strings[uint16_t(token)] = *text;
  }
  return language;
}

} // namespace

// Walks the packs, one language each, until a header of length 0 ends the package. On failure it
// writes to why, which must therefore not be null.
std::optional<HiiStringHandle> ParseStringPackage(const uint8_t* package, size_t max_bytes,
                                                  std::string* why) {
  HiiStringHandle handle;
  uint64_t tokens = 0;
  for (size_t at = 0;;) {
    const std::string where = "the pack at byte " + std::to_string(at);
    // The subtraction cannot wrap, because each accepted pack length is at most the bytes that
    // remained.
    if (max_bytes - at < sizeof(EFI_HII_PACK_HEADER)) {
      *why = "no end marker within " + std::to_string(max_bytes) + " bytes";
      return std::nullopt;
    }
    EFI_HII_PACK_HEADER header = ReadAt<EFI_HII_PACK_HEADER>(package, at);
    if (header.Length == 0) {
      break;
    }
    if (header.Type != EFI_HII_STRING) {
      *why = where + " is of type " + std::to_string(header.Type) + ", not a string pack";
      return std::nullopt;
    }
    // The lower bound lets ParsePack read its full header and also guarantees that the walk moves
    // forward.
    if (header.Length < sizeof(EFI_HII_STRING_PACK) || header.Length > max_bytes - at) {
      *why = where + " has an impossible length " + std::to_string(header.Length);
      return std::nullopt;
    }
    auto language = ParsePack(package + at, header.Length, why);
    if (!language) {
      *why = where + ": " + *why;
      return std::nullopt;
    }
    tokens = std::max<uint64_t>(tokens, language->strings.size());
    handle.languages.push_back(std::move(*language));
    at += header.Length;
  }
  if (handle.languages.empty() || tokens > 0xFFFF) {
    *why = handle.languages.empty() ? "the package holds no string pack" : "too many tokens";
    return std::nullopt;
  }
  // The largest count among the languages is free in all of them: with 3 and 5 strings the next
  // token is 5. A value of 0xFFFF is still accepted here, but NewString then has no new token to
  // give.
  handle.next_token = uint16_t(tokens);
  return handle;
}

// Has no bound of its own, so it may be called only on a package that ParseStringPackage has
// accepted. The size includes the end marker: packs of 40 and 60 bytes give 100 plus one pack
// header.
size_t StringPackageSize(const uint8_t* package) {
  size_t at = 0;
  for (uint32_t length; (length = ReadAt<uint32_t>(package, at)) != 0; at += length) {
  }
  return at + sizeof(EFI_HII_PACK_HEADER);
}

// The result points into the database and is not a copy, so it must not outlive the entry. The
// first language with exactly this name decides, and a token missing there gives nullptr.
const std::u16string* FindHiiString(const std::map<EFI_HII_HANDLE, HiiStringHandle>& database,
                                    EFI_HII_HANDLE handle, uint16_t token,
                                    const std::u16string& language) {
  auto entry = database.find(handle);
  if (entry == database.end()) {
    return nullptr;
  }
  for (const HiiLanguage& candidate : entry->second.languages) {
    if (candidate.name == language) {
      auto text = candidate.strings.find(token);
      return text == candidate.strings.end() ? nullptr : &text->second;
    }
  }
  return nullptr;
}

} // namespace sim
