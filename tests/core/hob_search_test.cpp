// Walking HOB lists: by type, by GUID, repeatedly, and over malformed lengths.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/core/service_layer.h"

namespace {

constexpr EFI_GUID kWanted = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kOther = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

// Builds a HOB list in an 8-byte-aligned buffer.
class HobList {
public:
  size_t Add(uint16_t type, uint16_t length) {
    size_t offset = bytes_.size();
    bytes_.resize(offset + (length < 8 ? 8 : length), 0);
    EFI_HOB_GENERIC_HEADER header{type, length, 0};
    std::memcpy(&bytes_[offset], &header, sizeof(header));
    return offset;
  }
  size_t AddGuid(const EFI_GUID& name, uint16_t data_size, uint8_t fill) {
    size_t offset = Add(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(24 + data_size));
    std::memcpy(&bytes_[offset + 8], &name, sizeof(name));
    std::memset(&bytes_[offset + 24], fill, data_size);
    return offset;
  }
  void End() { Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  EFI_HOB_GENERIC_HEADER* At(size_t offset) {
    return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(&bytes_[offset]);
  }
  uint8_t* Bytes(size_t offset) { return &bytes_[offset]; }

private:
  std::vector<uint8_t> bytes_;
};

TEST(FindHobOfType, ReturnsTheFirstOfTheTypeOrItsOwnStart) {
  HobList list;
  size_t phit = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  size_t resource = list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  list.End();
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_HANDOFF, list.At(phit)), list.At(phit));
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, list.At(phit)), list.At(resource));
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(phit)), list.At(phit));
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), nullptr);
}

TEST(FindGuidHob, RepeatedCallsFindEachMatchInTurnThenNotFound) {
  HobList list;
  size_t start = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  size_t first = list.AddGuid(kWanted, 16, 0xA1);
  list.AddGuid(kOther, 8, 0xB2);
  size_t second = list.AddGuid(kWanted, 32, 0xC3);
  list.End();

  EFI_HOB_GENERIC_HEADER* cursor = list.At(start);
  VOID* data = nullptr;
  UINTN size = 0;
  ASSERT_EQ(FindGuidHob(&cursor, &kWanted, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, list.Bytes(first + 24));
  EXPECT_EQ(size, 16u);
  ASSERT_EQ(FindGuidHob(&cursor, &kWanted, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, list.Bytes(second + 24));
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, &data, &size), EFI_NOT_FOUND);
}

TEST(FindGuidHob, WithoutAnyGuidHobMovesOnAndEndsNotFound) {
  HobList list;
  size_t start = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  list.End();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(start);
  VOID* data = nullptr;
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, &data, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
}

TEST(FindGuidHob, TwentyFourByteHobGivesSizeZeroAndDataJustPastTheHeader) {
  HobList list;
  size_t hob = list.AddGuid(kWanted, 0, 0);
  list.End();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(hob);
  VOID* data = nullptr;
  UINTN size = 99;
  ASSERT_EQ(FindGuidHob(&cursor, &kWanted, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, list.Bytes(hob + 24));
}

TEST(FindGuidHob, NullDataPointerIsRejectedAndTheListPointerKept) {
  HobList list;
  size_t hob = list.AddGuid(kWanted, 8, 0);
  list.End();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(hob);
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cursor, list.At(hob));
}

// A HOB of the given length, then the wanted GUID HOB: the walk must stop at the first one.
void ExpectLengthEndsTheWalk(uint16_t length) {
  HobList list;
  size_t start = list.Add(EFI_HOB_TYPE_HANDOFF, length);
  list.AddGuid(kWanted, 8, 0);
  list.End();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(start);
  VOID* data = nullptr;
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, &data, nullptr), EFI_NOT_FOUND) << length;
  EXPECT_EQ(data, nullptr) << length;
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(start)), list.At(start)) << length;
}

// A zero length would make the walk stand still for ever; a GUID HOB shorter than its own header
// would give a size that wrapped around. Both end the search.
TEST(FindGuidHob, MalformedLengthsEndTheWalk) {
  for (uint16_t length : {0, 4, 7}) {
    ExpectLengthEndsTheWalk(length);
  }
  HobList list;
  size_t bad = list.Add(EFI_HOB_TYPE_GUID_EXTENSION, 16);
  std::memcpy(list.Bytes(bad + 8), &kWanted, 8);
  list.End();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(bad);
  VOID* data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, &data, &size), EFI_NOT_FOUND);
}

// HOB lengths are multiples of 8, which keeps every header on its natural alignment. A length that
// is not would put the next header at a misaligned address, so it ends the walk.
TEST(FindGuidHob, LengthThatIsNoMultipleOfEightEndsTheWalk) {
  for (uint16_t length : {9, 10, 12, 60}) {
    ExpectLengthEndsTheWalk(length);
  }
  // A wanted HOB of such a length ends the walk too; the one after it is not reached.
  HobList list;
  size_t start = list.Add(EFI_HOB_TYPE_HANDOFF, 56);
  list.AddGuid(kWanted, 5, 0xA1); // 29 bytes long
  list.AddGuid(kWanted, 8, 0xB2);
  list.End();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(start);
  VOID* data = nullptr;
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, &data, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
}

} // namespace
