// The string data as bytes: each pack's strings lie one after another behind its offset array and
// end exactly where the pack does, and the end marker closes the block.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/records/string_pack.h"

namespace {

template <typename T> T At(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// The end of the NUL-terminated UTF-16 string at offset (past its NUL).
size_t StringEnd(const uint8_t* pack, size_t offset, size_t limit) {
  while (offset + 2 <= limit && At<char16_t>(pack, offset) != 0) {
    offset += 2;
  }
  return offset + 2;
}

struct PackCase {
  size_t at;
  uint32_t length;
  std::vector<uint32_t> offsets;
};

TEST(StringPack, EachPacksStringsFollowOneAnotherToItsEnd) {
  const auto* block = static_cast<const uint8_t*>(DriverStringPack());
  const PackCase packs[] = {{0x00, 0xC0, {0x2E, 0x36, 0x46, 0x7C, 0x8C, 0xB6}},
                            {0xC0, 0x46, {0x2E, 0x36, 0x3E, 0x40, 0x42, 0x44}}};
  for (const PackCase& expected : packs) {
    SCOPED_TRACE("pack at " + std::to_string(expected.at));
    const uint8_t* pack = block + expected.at;
    EXPECT_EQ(At<uint32_t>(pack, 0x00), expected.length);
    EXPECT_EQ(At<uint16_t>(pack, 0x04), 2);
    EXPECT_EQ(At<uint32_t>(pack, 0x06), expected.offsets[0]); // language name = token 0
    EXPECT_EQ(At<uint32_t>(pack, 0x0A), expected.offsets[1]); // printable name = token 1
    EXPECT_EQ(At<uint32_t>(pack, 0x0E), 6u);
    EXPECT_EQ(At<uint32_t>(pack, 0x12), 0u);
    size_t next = 0x16 + 6 * 4;
    for (uint32_t token = 0; token < 6; token++) {
      uint32_t offset = At<uint32_t>(pack, 0x16 + 4 * token);
      EXPECT_EQ(offset, expected.offsets[token]) << "token " << token;
      EXPECT_EQ(offset, next) << "token " << token;
      next = StringEnd(pack, offset, expected.length);
    }
    EXPECT_EQ(next, expected.length);
  }
  EXPECT_EQ(At<uint32_t>(block, 0x106), 0u);
  EXPECT_EQ(At<uint16_t>(block, 0x10A), 2);
  EXPECT_EQ(sizeof(DriverStringData), 268u);
}

} // namespace
