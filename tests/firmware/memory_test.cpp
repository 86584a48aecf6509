// Pages and pool: the three allocation kinds, their limits, freeing, and the n-th allocation
// failing on request.
#include <cstring>

#include "sim/firmware/memory_allocator.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Calls the page and pool services and checks them against two views the firmware keeps: the
// allocations list, which gains an entry for a successful call and keeps it, marked, after
// freeing, and the count of free bytes. Pages come from the top of free memory downwards unless an
// exact address is asked for, so the expected addresses can be worked out from the small memory
// map. Each test boots first, which starts the list and the count towards fail_allocation_n anew.
class MemoryTest : public FirmwareTest {};

TEST_F(MemoryTest, AllocationKindsPlacePagesAsUefiSays) {
  struct Case {
    const char* what;
    EFI_ALLOCATE_TYPE kind;
    uint64_t pages;
    uint64_t address_in; // the max address or the exact address
    EFI_STATUS status;
    uint64_t address_out;
  };
  // The ranges end at 0x90000 and 0x500000. Less six pages, the upper one is free up to 0x4FA000,
  // so two pages land at 0x4F8000. The max address is inclusive and must cover a page's last byte:
  // 0x200FFF admits page 0x200000, 0x200FFE does not. On failure the address stays as passed in.
  const Case cases[] = {
      // The six pages at the top hold the firmware's page tables.
      {"any: highest free below 4 GiB", AllocateAnyPages, 2, 0, EFI_SUCCESS, 0x4F8000},
      {"max below the hole: highest fit in low memory", AllocateMaxAddress, 1, 0xFFFFF, EFI_SUCCESS,
       0x8F000},
      {"max at a page's last byte", AllocateMaxAddress, 1, 0x200FFF, EFI_SUCCESS, 0x200000},
      {"max one byte short of it", AllocateMaxAddress, 1, 0x200FFE, EFI_SUCCESS, 0x1FF000},
      {"max below all memory", AllocateMaxAddress, 1, 0x1FFFF, EFI_OUT_OF_RESOURCES, 0x1FFFF},
      {"address inside memory", AllocateAddress, 3, 0x30000, EFI_SUCCESS, 0x30000},
      {"address in the hole", AllocateAddress, 1, 0x95000, EFI_NOT_FOUND, 0x95000},
      {"address running past a range", AllocateAddress, 2, 0x8F000, EFI_NOT_FOUND, 0x8F000},
      {"address not page aligned", AllocateAddress, 1, 0x30010, EFI_NOT_FOUND, 0x30010},
      {"more than all memory", AllocateAnyPages, 0x1000, 0, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const Case& c : cases) {
    // A fresh power-on for each row, so that no row's pages move the next one's answer.
    Boot();
    EFI_PHYSICAL_ADDRESS address = c.address_in;
    EXPECT_EQ(bs()->AllocatePages(c.kind, EfiBootServicesData, c.pages, &address), c.status)
        << c.what;
    EXPECT_EQ(address, c.address_out) << c.what;
    EXPECT_EQ(firmware().allocations.size(), EFI_ERROR(c.status) ? 0u : 1u) << c.what;
  }
}

TEST_F(MemoryTest, SuccessiveAllocationsDoNotOverlapAndAreRecorded) {
  Boot();
  EFI_PHYSICAL_ADDRESS first = 0, second = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiACPIMemoryNVS, 3, &first), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesCode, 1, &second), EFI_SUCCESS);
  // Allocation goes downwards: the first takes 0x4F7000 to 0x4F9FFF, the second the page at
  // 0x4F6000.
  EXPECT_EQ(second + EFI_PAGE_SIZE, first);
  ASSERT_EQ(firmware().allocations.size(), 2u);
  const Allocation& recorded = firmware().allocations[0];
  EXPECT_EQ(recorded.address, first);
  EXPECT_EQ(recorded.size, 3 * EFI_PAGE_SIZE);
  EXPECT_EQ(recorded.type, EfiACPIMemoryNVS);
  EXPECT_FALSE(recorded.pool);
  EXPECT_FALSE(recorded.freed);
}

TEST_F(MemoryTest, FreedPagesCanBeHadAgainAndOnlyWholeAllocationsAreFreed) {
  Boot();
  EFI_PHYSICAL_ADDRESS address = 0x40000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &address), EFI_SUCCESS);
  // In order: too few pages, a start inside the allocation, an unaligned address, and a page not
  // allocated. None may change the allocation, as the full free after them needs it whole.
  EXPECT_EQ(bs()->FreePages(0x40000, 3), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(0x41000, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs()->FreePages(0x40800, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePages(0x60000, 1), EFI_NOT_FOUND);
  ASSERT_EQ(bs()->FreePages(0x40000, 4), EFI_SUCCESS);
  EXPECT_TRUE(firmware().allocations[0].freed);
  EXPECT_EQ(bs()->FreePages(0x40000, 4), EFI_NOT_FOUND); // not twice
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &address), EFI_SUCCESS);
}

TEST_F(MemoryTest, FreeingReturnsEveryByteToTheFreeMemory) {
  Boot();
  uint64_t free_at_start = firmware().memory().FreeBytes();
  EFI_PHYSICAL_ADDRESS a = 0, b = 0, c = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 5, &b), EFI_SUCCESS);
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &c), EFI_SUCCESS);
  EXPECT_EQ(firmware().memory().FreeBytes(), free_at_start - 8 * EFI_PAGE_SIZE);
  // Freed out of order, the runs coalesce again: the whole range fits in one allocation.
  ASSERT_EQ(bs()->FreePages(b, 5), EFI_SUCCESS);
  // Allocated downwards, b lies between a above and c below. Freed first, it stands alone; a then
  // extends it upwards, and c closes the gap to the free memory below.
  ASSERT_EQ(bs()->FreePages(a, 2), EFI_SUCCESS);
  ASSERT_EQ(bs()->FreePages(c, 1), EFI_SUCCESS);
  EXPECT_EQ(firmware().memory().FreeBytes(), free_at_start);
  // The whole range but the firmware's six pages of page tables at its top.
  EFI_PHYSICAL_ADDRESS whole = 0x100000;
  // 0x3FA pages from 0x100000 end at 0x4FA000, where the page tables begin. If the free runs were
  // still split, this would fail.
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 0x400 - 6, &whole),
            EFI_SUCCESS);
}

TEST_F(MemoryTest, InvalidRequestsAreRefused) {
  struct Case {
    const char* what;
    EFI_ALLOCATE_TYPE kind;
    uint32_t type;
    uint64_t pages;
  };
  // 0x6FFFFFFF is the last type before the OEM range begins at 0x70000000.
  const Case cases[] = {
      {"conventional memory", AllocateAnyPages, EfiConventionalMemory, 1},
      {"persistent memory", AllocateAnyPages, EfiPersistentMemory, 1},
      {"first undefined type", AllocateAnyPages, EfiMaxMemoryType, 1},
      {"last undefined type", AllocateAnyPages, 0x6FFFFFFF, 1},
      {"no such allocation kind", static_cast<EFI_ALLOCATE_TYPE>(3), EfiBootServicesData, 1},
      {"zero pages", AllocateAnyPages, EfiBootServicesData, 0},
  };
  Boot();
  for (const Case& c : cases) {
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(bs()->AllocatePages(c.kind, static_cast<EFI_MEMORY_TYPE>(c.type), c.pages, &address),
              EFI_INVALID_PARAMETER)
        << c.what;
    void* buffer = nullptr;
    // AllocatePool takes neither a page count nor a kind, so only the rows with a bad type apply
    // to it.
    if (c.pages != 0 && c.kind == AllocateAnyPages) {
      EXPECT_EQ(bs()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(c.type), 16, &buffer),
                EFI_INVALID_PARAMETER)
          << c.what;
    }
  }
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(firmware().allocations.empty());
  // OEM and OS types are allocatable.
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(
      bs()->AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x80000001), 1, &address),
      EFI_SUCCESS);
}

TEST_F(MemoryTest, PoolBlocksAreDistinctAlignedMemoryOfTheRanges) {
  Boot();
  const uint64_t sizes[] = {1, 24, 272, 856, 4096, 0x5000};
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (uint64_t size : sizes) {
    void* buffer = nullptr;
    ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, size, &buffer), EFI_SUCCESS);
    auto address = reinterpret_cast<uint64_t>(buffer);
    EXPECT_EQ(address % 8, 0u);
    EXPECT_TRUE(address >= 0x100000 && address + size <= 0x500000) << std::hex << address;
    for (const auto& [other, other_size] : blocks) {
      EXPECT_TRUE(address + size <= other || other + other_size <= address);
    }
    blocks.push_back({address, size});
  }
  ASSERT_EQ(firmware().allocations.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_TRUE(firmware().allocations[i].pool);
    EXPECT_EQ(firmware().allocations[i].size, sizes[i]);
    EXPECT_EQ(firmware().allocations[i].address, blocks[i].first);
  }
}

// Pool is 8-byte aligned and no more: every block, small or with pages of its own, of any type and
// whether its arena is new or not, sits 8 bytes past a 16-byte boundary.
TEST_F(MemoryTest, PoolIsEightByteAlignedAndNeverSixteen) {
  Boot();
  // The sizes start at an empty block and step across 0x4000. Nothing is freed between them, so
  // later blocks are handed out while the earlier ones are still live.
  const uint64_t sizes[] = {0, 1, 8, 16, 24, 88, 0x4000, 0x4001, 0x5000, 0x3FF8, 0x3FF8};
  for (EFI_MEMORY_TYPE type : {EfiBootServicesData, EfiACPIMemoryNVS, EfiRuntimeServicesData}) {
    for (uint64_t size : sizes) {
      void* buffer = nullptr;
      ASSERT_EQ(bs()->AllocatePool(type, size, &buffer), EFI_SUCCESS);
      // Stricter than a test for 8-byte alignment: a block that happened to be 16-byte aligned
      // would hide code that relies on that.
      EXPECT_EQ(reinterpret_cast<uint64_t>(buffer) % 16, 8u)
          << "type " << type << " size " << size << " at " << buffer;
      std::memset(buffer, 0xA5, size); // the whole block is usable memory
    }
  }
  // A large block's pages come back whole when it is freed.
  uint64_t free_before = firmware().memory().FreeBytes();
  void* large = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 0x5000, &large), EFI_SUCCESS);
  // A block sits 8 bytes past a 16-byte boundary, so it cannot start on a page, and 0x5000 bytes
  // spill into a sixth page.
  EXPECT_EQ(firmware().memory().FreeBytes(), free_before - 0x6000);
  EXPECT_EQ(bs()->FreePool(large), EFI_SUCCESS);
  EXPECT_EQ(firmware().memory().FreeBytes(), free_before);
}

TEST_F(MemoryTest, NewPoolHoldsOldContentsNotZeros) {
  FirmwareConfig config = SmallMemoryConfig();
  // Code that takes new pool to be zeroed reads 0x5A instead.
  config.pool_fill = 0x5A;
  Boot(config);
  uint8_t* buffer = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 64, reinterpret_cast<void**>(&buffer)),
            EFI_SUCCESS);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(buffer[i], 0x5A) << i;
  }
}

TEST_F(MemoryTest, FreePoolAcceptsOnlyLivePoolBlocks) {
  Boot();
  void* buffer = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiBootServicesData, 100, &buffer), EFI_SUCCESS);
  // Only the exact address AllocatePool returned is accepted, not one inside the block. Page
  // allocations are refused too, though they are in the same list.
  EXPECT_EQ(bs()->FreePool(static_cast<uint8_t*>(buffer) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(reinterpret_cast<void*>(pages)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(firmware().allocations[0].freed);
  // The entry stays in the list with freed set, but it no longer counts as a live block.
  EXPECT_EQ(bs()->FreePool(buffer), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, TheNthAllocationFailsWhetherPoolOrPages) {
  // Pool and page calls share one count, which Boot restarts. With n = 2 the first AllocatePages
  // fails and the calls around it succeed.
  for (uint64_t n = 1; n <= 4; ++n) {
    FirmwareConfig config = SmallMemoryConfig();
    config.fail_allocation_n = n;
    Boot(config);
    std::vector<EFI_STATUS> statuses;
    void* buffer = nullptr;
    EFI_PHYSICAL_ADDRESS address = 0;
    statuses.push_back(bs()->AllocatePool(EfiBootServicesData, 32, &buffer));
    statuses.push_back(bs()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address));
    statuses.push_back(bs()->AllocatePool(EfiACPIMemoryNVS, 16, &buffer));
    // For AllocateMaxAddress this is the limit as well as the result, so it is set again: the
    // earlier page call wrote its own address there.
    address = 0xFFFFFFFF;
    statuses.push_back(bs()->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 2, &address));
    for (uint64_t k = 1; k <= statuses.size(); ++k) {
      EXPECT_EQ(statuses[k - 1], k == n ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS)
          << "allocation " << k << " with n = " << n;
    }
    EXPECT_EQ(firmware().allocations.size(), 3u);
  }
}

TEST_F(MemoryTest, CopyMemHandlesOverlapAndSetMemFills) {
  Boot();
  char text[] = "abcdefgh";
  // The source "abcde" overlaps the target two bytes on. Copied bytewise from the front, it would
  // read its own output and give "abababah".
  bs()->CopyMem(text + 2, text, 5);
  EXPECT_STREQ(text, "ababcdeh");
  // The overlap the other way round: copying from the back would give "cccccdeh".
  bs()->CopyMem(text, text + 1, 4);
  EXPECT_STREQ(text, "babccdeh");
  // SetMem takes the size before the value, the reverse of memset.
  bs()->SetMem(text + 1, 3, 'z');
  EXPECT_STREQ(text, "bzzzcdeh");
}

} // namespace
} // namespace sim::testing
