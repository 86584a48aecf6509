// GUIDs and variable names as text: the keys of the variable store and the report's spelling.
#pragma once

#include <string>

#include "sim/firmware/firmware.h"

namespace sim {

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" back into a GUID; false when it is not one.
bool GuidFromString(const std::string& text, EFI_GUID* guid);

struct VariableKeyParts {
  EFI_GUID guid;
  std::string name;
};
// Splits a key made by VariableKey; throws std::invalid_argument for anything else.
VariableKeyParts SplitVariableKey(const std::string& key);

std::string Utf16ToUtf8(const char16_t* text);
std::u16string Utf8ToUtf16(const std::string& text);

} // namespace sim
