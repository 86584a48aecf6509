// The Framework HII database as a string database: each handle holds the languages of the string
// packs registered under it, every language with its strings by token. Tokens are shared by all
// languages of a handle; a new token follows the highest token any of the handle's packs defines
// (for the driver's pack of six tokens: 6, 7, ...).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/uefi/base_types.h"

namespace sim {

struct HiiLanguage {
  std::u16string name;           // e.g. "eng"
  std::u16string printable_name; // e.g. "English"
  std::map<uint16_t, std::u16string> strings;
};

struct HiiStringHandle {
  std::vector<HiiLanguage> languages; // in the order of their packs
  uint16_t next_token = 0;
};

// Parses a string package: a chain of Framework string packs ended by a zero-length pack header,
// at most max_bytes long. Every pack must hold its header and offset array, and every string it
// names (the language names included) must end with a NUL inside the pack; nothing is read past
// a pack's declared length or past max_bytes. On failure returns nullopt and says why.
std::optional<HiiStringHandle> ParseStringPackage(const uint8_t* package, size_t max_bytes,
                                                  std::string* why);

// Size in bytes of a parsed package, end marker included.
size_t StringPackageSize(const uint8_t* package);

// The string of a handle's token in one language, or null when the handle, the language or the
// token is unknown.
const std::u16string* FindHiiString(const std::map<EFI_HII_HANDLE, HiiStringHandle>& database,
                                    EFI_HII_HANDLE handle, uint16_t token,
                                    const std::u16string& language);

} // namespace sim
