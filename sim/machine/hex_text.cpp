/*
 * Formats a 64-bit number for messages; zero comes out as 0x0.
 */
#include "sim/machine/hex_text.h"

#include <cstdio>

namespace sim {

std::string HexText(uint64_t value) {
  // The longest text takes 19 bytes: the prefix, 16 digits and the terminator.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

} // namespace sim
