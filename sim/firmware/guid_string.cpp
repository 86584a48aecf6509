// GUID text in the registry format, and the UCS-2 / UTF-8 conversions of variable names (names
// are characters of the basic plane; surrogates are kept as they are).
#include "sim/firmware/guid_string.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

std::string GuidToString(const EFI_GUID& guid) {
  // Holds 32 hexadecimal digits, 4 hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// The GUID text is always 36 characters long, which lets SplitVariableKey find the colon at index
// 36 even when the name contains colons.
std::string VariableKey(const EFI_GUID& guid, const std::string& name) {
  return GuidToString(guid) + ":" + name;
}

// Leaves the output untouched on failure, since the fields are first read into locals.
bool GuidFromString(const std::string& text, EFI_GUID* guid) {
  unsigned d1, d2, d3, b[8];
  int consumed = 0;
  // The scan widths are only upper limits, so the count of 11 fields is not enough. The consumed
  // length must also be 36, which refuses a short last field followed by a stray character. The %n
  // conversion does not add to the count.
  if (text.size() != 36 ||
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d1, &d2, &d3, &b[0],
                  &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &consumed) != 11 ||
      consumed != 36) {
    return false;
  }
  guid->Data1 = d1;
  guid->Data2 = static_cast<uint16_t>(d2);
  guid->Data3 = static_cast<uint16_t>(d3);
  for (int i = 0; i < 8; ++i) {
    guid->Data4[i] = static_cast<uint8_t>(b[i]);
  }
  return true;
}

VariableKeyParts SplitVariableKey(const std::string& key) {
  VariableKeyParts parts{};
  // The size test comes first so that index 36 exists. A key of exactly 37 characters is accepted
  // and gives an empty name.
  if (key.size() < 37 || key[36] != ':' || !GuidFromString(key.substr(0, 36), &parts.guid)) {
    throw std::invalid_argument("not a variable key: " + key);
  }
  parts.name = key.substr(37);
  return parts;
}

// Each 16-bit unit is encoded on its own, so a surrogate pair becomes two three-byte sequences,
// which Utf8ToUtf16 turns back into the same two units. For example, 0x20AC becomes E2 82 AC.
std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  for (; *text != 0; ++text) {
    char16_t c = *text;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    char16_t value;
    if (c < 0x80) {
      value = c;
      i += 1;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
      // The lead byte gives the upper five bits and the next byte the lower six: C3 A9 gives (3 <<
      // 6) | 0x29, which is 0xE9.
      value = static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F));
      i += 2;
    } else if (i + 2 < text.size()) {
      value = static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                    (text[i + 2] & 0x3F));
      i += 3;
    } else {
      throw std::invalid_argument("a variable name is not UTF-8");
    }
    out += value;
  }
  return out;
}

} // namespace sim
