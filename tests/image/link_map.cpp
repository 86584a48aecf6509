/*
 * Turns the text of a linker map into a load address and a list of symbols, one line at a time.
 * Parse splits each line at white space with Tokens, and ParseHex both converts a field and
 * decides whether it is hexadecimal at all, so lines of other shapes drop out without an error.
 * Find then searches the finished list in file order.
 */
#include "tests/image/link_map.h"

#include <sstream>

namespace link_map {
namespace {

std::optional<uint64_t> ParseHex(const std::string& Text) {
  // Sixteen digits fill the 64 bits, so the shifts below lose nothing. "1F" gives 1, then 1 << 4 |
  // 15 = 31.
  if (Text.empty() || Text.size() > 16) {
    return std::nullopt;
  }
  uint64_t Value = 0;
  for (char Digit : Text) {
    Value <<= 4;
    if (Digit >= '0' && Digit <= '9') {
      Value |= static_cast<uint64_t>(Digit - '0');
    } else if (Digit >= 'a' && Digit <= 'f') {
      Value |= static_cast<uint64_t>(Digit - 'a' + 10);
    } else if (Digit >= 'A' && Digit <= 'F') {
      Value |= static_cast<uint64_t>(Digit - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return Value;
}

// "0001:000005c0", a section number and an offset in it.
bool IsSectionOffset(const std::string& Token) {
  return Token.size() == 13 && Token[4] == ':' && ParseHex(Token.substr(0, 4)) &&
         ParseHex(Token.substr(5));
}

std::vector<std::string> Tokens(const std::string& Line) {
  std::istringstream Stream(Line);
  std::vector<std::string> Result;
  for (std::string Token; Stream >> Token;) {
    Result.push_back(Token);
  }
  return Result;
}

} // namespace

const Symbol* LinkMap::Find(const std::string& Name) const {
  // The first of several equal names wins. The pointer leads into Symbols, so it dies with the map
  // or when the vector grows.
  for (const Symbol& Entry : Symbols) {
    if (Entry.Name == Name) {
      return &Entry;
    }
  }
  return nullptr;
}

// Symbol lines read " 0001:000005c0       Name    00000001400015c0     object.obj".
LinkMap Parse(const std::string& Text) {
  static const std::string LoadAddressLabel = "Preferred load address is ";
  LinkMap Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) {
    const size_t Label = Line.find(LoadAddressLabel);
    if (Label != std::string::npos) {
      const std::vector<std::string> Rest = Tokens(Line.substr(Label + LoadAddressLabel.size()));
      if (!Rest.empty()) {
        Result.PreferredLoadAddress = ParseHex(Rest[0]);
      }
      continue;
    }
    const std::vector<std::string> Fields = Tokens(Line);
    // The width of 16 keeps out lines that open with a section and offset but hold something else
    // in third place.
    if (Fields.size() >= 3 && IsSectionOffset(Fields[0]) && Fields[2].size() == 16) {
      if (const std::optional<uint64_t> Address = ParseHex(Fields[2])) {
        Result.Symbols.push_back(Symbol{Fields[1], *Address});
      }
    }
  }
  return Result;
}

} // namespace link_map
