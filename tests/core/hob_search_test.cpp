// Walking HOB lists: by type, by GUID, repeatedly, over malformed lengths, and never past the end
// that the list's PHIT HOB gives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"
#include "tests/support/guarded_bytes.h"

namespace {

constexpr EFI_GUID kWanted = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kOther = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

constexpr size_t kPhitBytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);

// Builds a HOB list that starts with a PHIT HOB, then places it so that its last byte (the end
// HOB, or whatever a test puts after it) lies just before an inaccessible page: a read past the
// bytes faults at once. The list is installed as the HOB list of a configuration table of its own.
class HobList {
public:
  HobList() { Add(EFI_HOB_TYPE_HANDOFF, kPhitBytes); }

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
  // The end HOB, where the PHIT's EfiEndOfHobList points unless a test moves it.
  size_t End() {
    end_ = bytes_.size();
    return Add(EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
  }
  void SetLength(size_t offset, uint16_t length) {
    std::memcpy(&bytes_[offset + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)], &length,
                sizeof(length));
  }
  void SetByte(size_t offset, uint8_t value) { bytes_[offset] = value; }
  // Where EfiEndOfHobList points, as an offset into the list.
  void SetEndOffset(size_t offset) { end_ = offset; }

  // Places the bytes and makes them the HOB list of the system table; after this the offsets
  // name places in the placed copy. The list starts 8-byte aligned, as a HOB list does, so bytes
  // of an odd count are padded at the end, short of the inaccessible page.
  void Install() {
    bytes_.resize((bytes_.size() + 7) / 8 * 8, 0);
    placed_ = std::make_unique<test::GuardedBytes>(bytes_);
    uint64_t end = placed_->address() + end_.value_or(bytes_.size());
    std::memcpy(Bytes(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList)), &end, sizeof(end));
    InstallTable(At(0));
  }
  EFI_HOB_GENERIC_HEADER* At(size_t offset) {
    return reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Bytes(offset));
  }
  uint8_t* Bytes(size_t offset) { return reinterpret_cast<uint8_t*>(placed_->address()) + offset; }

  // A configuration table holding List (null: no HOB list) as the system's HOB list.
  static void InstallTable(void* list) {
    static EFI_CONFIGURATION_TABLE entry;
    static EFI_SYSTEM_TABLE table;
    entry = {EFI_HOB_LIST_GUID, list};
    table = {};
    table.NumberOfTableEntries = list == nullptr ? 0 : 1;
    table.ConfigurationTable = &entry;
    SystemTable = &table;
  }

private:
  std::vector<uint8_t> bytes_;
  std::optional<size_t> end_;
  std::unique_ptr<test::GuardedBytes> placed_;
};

// Every test leaves the driver's system-table pointer as it found it.
class HobSearch : public testing::Test {
protected:
  void TearDown() override { SystemTable = saved_; }

private:
  EFI_SYSTEM_TABLE* saved_ = SystemTable;
};

EFI_STATUS FindFrom(HobList& list, size_t offset, VOID** data, UINTN* size = nullptr) {
  EFI_HOB_GENERIC_HEADER* cursor = list.At(offset);
  return FindGuidHob(&cursor, &kWanted, data, size);
}

TEST_F(HobSearch, FindHobOfTypeReturnsTheFirstOfTheTypeOrItsOwnStart) {
  HobList list;
  size_t resource = list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  list.End();
  list.Install();
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_HANDOFF, list.At(0)), list.At(0));
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, list.At(0)), list.At(resource));
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(0)), list.At(0));
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, nullptr), nullptr);
}

struct Found {
  uint8_t* data;
  UINTN size;
  bool operator==(const Found&) const = default;
};

// Every wanted HOB that repeated calls from the list's start find, in order, until EFI_NOT_FOUND.
std::vector<Found> FindEach(HobList& list) {
  std::vector<Found> found;
  EFI_HOB_GENERIC_HEADER* cursor = list.At(0);
  VOID* data = nullptr;
  UINTN size = 0;
  for (int guard = 0; guard < 10; guard++) {
    EFI_STATUS status = FindGuidHob(&cursor, &kWanted, &data, &size);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      break;
    }
    found.push_back({static_cast<uint8_t*>(data), size});
  }
  return found;
}

TEST_F(HobSearch, RepeatedCallsFindEachMatchInTurnThenNotFound) {
  HobList list;
  size_t first = list.AddGuid(kWanted, 16, 0xA1);
  list.AddGuid(kOther, 8, 0xB2);
  size_t second = list.AddGuid(kWanted, 32, 0xC3);
  list.End();
  list.Install();
  EXPECT_EQ(FindEach(list),
            (std::vector<Found>{{list.Bytes(first + 24), 16}, {list.Bytes(second + 24), 32}}));
}

TEST_F(HobSearch, WithoutAnyGuidHobMovesOnAndEndsNotFound) {
  HobList list;
  list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
  list.End();
  list.Install();
  VOID* data = nullptr;
  EXPECT_EQ(FindFrom(list, 0, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
}

TEST_F(HobSearch, TwentyFourByteHobGivesSizeZeroAndDataJustPastTheHeader) {
  HobList list;
  size_t hob = list.AddGuid(kWanted, 0, 0);
  list.End();
  list.Install();
  VOID* data = nullptr;
  UINTN size = 99;
  ASSERT_EQ(FindFrom(list, hob, &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data, list.Bytes(hob + 24));
}

TEST_F(HobSearch, NullDataPointerIsRejectedAndTheListPointerKept) {
  HobList list;
  size_t hob = list.AddGuid(kWanted, 8, 0);
  list.End();
  list.Install();
  EFI_HOB_GENERIC_HEADER* cursor = list.At(hob);
  EXPECT_EQ(FindGuidHob(&cursor, &kWanted, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(cursor, list.At(hob));
}

// A HOB of the given length, then the wanted GUID HOB: the walk must stop at the first one.
void ExpectLengthEndsTheWalk(uint16_t length) {
  HobList list;
  size_t start = list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, length);
  list.AddGuid(kWanted, 8, 0);
  list.End();
  list.Install();
  VOID* data = nullptr;
  EXPECT_EQ(FindFrom(list, 0, &data), EFI_NOT_FOUND) << length;
  EXPECT_EQ(data, nullptr) << length;
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(start)), list.At(start)) << length;
}

// A zero length would make the walk stand still for ever; a GUID HOB shorter than its own header
// would give a size that wrapped around. Both end the search.
TEST_F(HobSearch, MalformedLengthsEndTheWalk) {
  for (uint16_t length : {0, 4, 7}) {
    ExpectLengthEndsTheWalk(length);
  }
  HobList list;
  size_t bad = list.AddGuid(kWanted, 0, 0);
  list.SetLength(bad, 16);
  list.End();
  list.Install();
  VOID* data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(FindFrom(list, bad, &data, &size), EFI_NOT_FOUND);
}

// HOB lengths are multiples of 8, which keeps every header on its natural alignment. A length that
// is not would put the next header at a misaligned address, so it ends the walk.
TEST_F(HobSearch, LengthThatIsNoMultipleOfEightEndsTheWalk) {
  for (uint16_t length : {9, 10, 12, 60}) {
    ExpectLengthEndsTheWalk(length);
  }
  // A wanted HOB of such a length ends the walk too; the one after it is not reached.
  HobList list;
  list.AddGuid(kWanted, 5, 0xA1); // 29 bytes long
  list.AddGuid(kWanted, 8, 0xB2);
  list.End();
  list.Install();
  VOID* data = nullptr;
  EXPECT_EQ(FindFrom(list, 0, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
}

// What lies at or past EfiEndOfHobList is no part of the list, whatever HOB lengths say.
struct PastTheEndCase {
  const char* name;
  // Lays out the list after its PHIT; returns the offset of the first GUID HOB inside the list,
  // 0 (the PHIT) when there is none.
  size_t (*lay_out)(HobList&);
};

class PastTheEnd : public HobSearch, public testing::WithParamInterface<PastTheEndCase> {};

TEST_P(PastTheEnd, TheWalkEndsWithoutFindingOrReadingIt) {
  HobList list;
  size_t first_guid_hob = GetParam().lay_out(list);
  list.Install();
  VOID* data = nullptr;
  UINTN size = 0;
  EXPECT_EQ(FindFrom(list, 0, &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(0)), list.At(first_guid_hob));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PastTheEnd,
    testing::Values(
        // A HOB whose length jumps over the end HOB onto a wanted HOB lying past it.
        PastTheEndCase{"LengthJumpsOverTheEndHob",
                       [](HobList& list) {
                         size_t jumper = list.Add(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48);
                         list.End();
                         list.AddGuid(kWanted, 8, 0xA1);
                         list.SetLength(jumper, 48 + 8);
                         return size_t{0};
                       }},
        // The wanted HOB itself claims more bytes than the list has, into the inaccessible page.
        PastTheEndCase{"WantedHobRunsPastTheEnd",
                       [](HobList& list) {
                         size_t wanted = list.AddGuid(kWanted, 272, 0xA1);
                         list.End();
                         list.SetLength(wanted, 24 + 272 + 16);
                         return size_t{0};
                       }},
        // The PHIT ends the list before a HOB that an end HOB further on would still take in.
        PastTheEndCase{"EndBeforeTheEndHob",
                       [](HobList& list) {
                         size_t other = list.AddGuid(kOther, 8, 0xB2);
                         size_t wanted = list.AddGuid(kWanted, 8, 0xA1);
                         list.End();
                         list.SetEndOffset(wanted);
                         return other;
                       }},
        // No end HOB at all: the walk stops at EfiEndOfHobList, just before the inaccessible page.
        PastTheEndCase{"NoEndHob",
                       [](HobList& list) {
                         size_t other = list.AddGuid(kOther, 8, 0xB2);
                         list.SetEndOffset(other + 32);
                         return other;
                       }}),
    [](const testing::TestParamInfo<PastTheEndCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(HobSearch, AHobEndingExactlyAtTheEndIsFoundAndTheNextIsNot) {
  HobList list;
  size_t wanted = list.AddGuid(kWanted, 16, 0xA1);
  list.AddGuid(kWanted, 8, 0xB2);
  list.End();
  list.SetEndOffset(wanted + 40);
  list.Install();
  EXPECT_EQ(FindEach(list), (std::vector<Found>{{list.Bytes(wanted + 24), 16}}));
}

// Without a PHIT HOB that gives the list an end past itself there is nothing to bound a walk by,
// so nothing in the list is used.
TEST_F(HobSearch, ListWithoutAnEndFromItsPhitFindsNothing) {
  struct Case {
    const char* name;
    uint16_t first_type, first_length;
    std::optional<size_t> end; // EfiEndOfHobList as an offset; none: the end HOB
  } cases[] = {
      {"FirstHobNotAPhit", EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, kPhitBytes, std::nullopt},
      {"PhitShorterThanItsFields", EFI_HOB_TYPE_HANDOFF, 48, std::nullopt},
      {"EndAtTheListStart", EFI_HOB_TYPE_HANDOFF, kPhitBytes, 0},
      {"EndInsideThePhit", EFI_HOB_TYPE_HANDOFF, kPhitBytes, kPhitBytes - 8},
  };
  for (const Case& c : cases) {
    HobList list;
    list.SetByte(0, uint8_t(c.first_type));
    list.SetByte(1, uint8_t(c.first_type >> 8));
    list.SetLength(0, c.first_length);
    list.AddGuid(kWanted, 8, 0xA1);
    list.End();
    if (c.end) {
      list.SetEndOffset(*c.end);
    }
    list.Install();
    VOID* data = nullptr;
    EXPECT_EQ(FindFrom(list, kPhitBytes, &data), EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(0)), list.At(0)) << c.name;
  }
}

TEST_F(HobSearch, WithoutAHobListNothingIsFound) {
  HobList list;
  size_t wanted = list.AddGuid(kWanted, 8, 0xA1);
  list.End();
  list.Install();
  HobList::InstallTable(nullptr);
  VOID* data = nullptr;
  EXPECT_EQ(FindFrom(list, wanted, &data), EFI_NOT_FOUND);
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, list.At(0)), list.At(0));
}

// A cursor into some other list is outside the system's HOB list and finds nothing there.
TEST_F(HobSearch, ACursorOutsideTheListFindsNothing) {
  HobList system;
  system.End();
  system.Install();
  HobList elsewhere;
  size_t wanted = elsewhere.AddGuid(kWanted, 8, 0xA1);
  elsewhere.End();
  elsewhere.Install();
  HobList::InstallTable(system.At(0));
  VOID* data = nullptr;
  EXPECT_EQ(FindFrom(elsewhere, wanted, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, elsewhere.At(0)), elsewhere.At(0));
}

} // namespace
