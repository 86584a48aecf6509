// Byte access to a PE32+ file held in memory, and the offsets of its headers, for the tests that
// damage one field of the real driver image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image_bytes {

constexpr size_t LfanewOffset = 0x3C;
constexpr size_t CoffHeaderSize = 20;
constexpr size_t SectionHeaderSize = 40;

inline uint32_t Get32(const std::vector<uint8_t>& Bytes, size_t Offset) {
  return Bytes[Offset] | Bytes[Offset + 1] << 8 | Bytes[Offset + 2] << 16 |
         static_cast<uint32_t>(Bytes[Offset + 3]) << 24;
}

inline void Put32(std::vector<uint8_t>& Bytes, size_t Offset, uint32_t Value) {
  for (unsigned Index = 0; Index < 4; Index++) {
    Bytes[Offset + Index] = static_cast<uint8_t>(Value >> (8 * Index));
  }
}

inline void Put16(std::vector<uint8_t>& Bytes, size_t Offset, uint16_t Value) {
  Bytes[Offset] = static_cast<uint8_t>(Value);
  Bytes[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

inline size_t PeOffset(const std::vector<uint8_t>& Bytes) {
  return Get32(Bytes, LfanewOffset);
}
inline size_t CoffOffset(const std::vector<uint8_t>& Bytes) {
  return PeOffset(Bytes) + 4;
}
inline size_t OptionalOffset(const std::vector<uint8_t>& Bytes) {
  return CoffOffset(Bytes) + CoffHeaderSize;
}
inline size_t FirstSectionHeader(const std::vector<uint8_t>& Bytes) {
  const size_t SizeOfOptionalHeader = Bytes[CoffOffset(Bytes) + 16] | Bytes[CoffOffset(Bytes) + 17]
                                                                          << 8;
  return OptionalOffset(Bytes) + SizeOfOptionalHeader;
}

} // namespace image_bytes
