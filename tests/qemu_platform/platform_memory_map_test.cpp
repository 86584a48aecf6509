// The QEMU platform's page allocator, run on the host against a memory map it is given: pages come
// from the top of the highest free range under the limit, an address is taken only when free, and
// only allocated pages can be freed. The driver's wake-up buffer and S3 area depend on the first
// two.
#include <gtest/gtest.h>

#include "qemu/platform/bsp_guard.h"
#include "qemu/platform/memory_map.h"

// On the host the test's thread is the BSP: the platform's check of the caller reads the local
// APIC, which the host has not.
void RequireBootstrapProcessor(const char*) {}

namespace {

constexpr uint64_t Page = 0x1000;

class PlatformMemoryMapTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetMemoryMap();
    AddConventionalMemory(0x1000, 0x9EC00);     // low RAM, its end not page-aligned
    AddConventionalMemory(0x100000, 0x1000000); // 1 MiB to 17 MiB
    ReserveMemory(0x100000, 0x40000, EfiLoaderCode);
  }

  EFI_STATUS Allocate(EFI_ALLOCATE_TYPE Type, UINTN Pages, uint64_t* Address) {
    return PlatformAllocatePages(Type, EfiBootServicesData, Pages, Address);
  }
};

TEST_F(PlatformMemoryMapTest, AnyPagesComeFromTheTopOfRam) {
  uint64_t Address = 0;
  ASSERT_EQ(Allocate(AllocateAnyPages, 2, &Address), EFI_SUCCESS);
  EXPECT_EQ(Address, 0x1100000 - 2 * Page);
  EXPECT_EQ(MemoryTypeAt(Address), EfiBootServicesData);
  EXPECT_EQ(MemoryTypeAt(Address - Page), EfiConventionalMemory);
}

struct MaxAddressCase {
  uint64_t Maximum;
  UINTN Pages;
  EFI_STATUS Status;
  uint64_t Address; // when it succeeds
};

class PlatformMaxAddressTest : public PlatformMemoryMapTest,
                               public ::testing::WithParamInterface<MaxAddressCase> {};

TEST_P(PlatformMaxAddressTest, StaysAtOrBelowTheMaximum) {
  uint64_t Address = GetParam().Maximum;
  ASSERT_EQ(Allocate(AllocateMaxAddress, GetParam().Pages, &Address), GetParam().Status);
  if (GetParam().Status == EFI_SUCCESS) {
    EXPECT_EQ(Address, GetParam().Address);
    EXPECT_LE(Address + GetParam().Pages * Page - 1, GetParam().Maximum);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformMaxAddressTest,
    ::testing::Values(
        // Below 1 MiB: the low range, trimmed to whole pages (it ends at 0x9F000).
        MaxAddressCase{0xFFFFF, 1, EFI_SUCCESS, 0x9E000},
        // A maximum inside a page: that page is not whole below it.
        MaxAddressCase{0x9E7FF, 1, EFI_SUCCESS, 0x9D000},
        // Below 4 GiB: the top of RAM.
        MaxAddressCase{0xFFFFFFFF, 1, EFI_SUCCESS, 0x10FF000},
        // More pages below 1 MiB than there are.
        MaxAddressCase{0xFFFFF, 0x9F, EFI_OUT_OF_RESOURCES, 0},
        // Nothing at or below page 0.
        MaxAddressCase{0xFFF, 1, EFI_OUT_OF_RESOURCES, 0}));

TEST_F(PlatformMemoryMapTest, AnAddressIsTakenOnlyWhenAllOfItIsFree) {
  uint64_t Address = 0x200000;
  ASSERT_EQ(Allocate(AllocateAddress, 4, &Address), EFI_SUCCESS);
  uint64_t Overlapping = 0x203000;
  EXPECT_EQ(Allocate(AllocateAddress, 2, &Overlapping), EFI_NOT_FOUND);
  uint64_t Reserved = 0x13F000; // the last page of the loader's code
  EXPECT_EQ(Allocate(AllocateAddress, 1, &Reserved), EFI_NOT_FOUND);
  uint64_t OutsideRam = 0x9F000;
  EXPECT_EQ(Allocate(AllocateAddress, 1, &OutsideRam), EFI_NOT_FOUND);
  uint64_t Unaligned = 0x300800;
  EXPECT_EQ(Allocate(AllocateAddress, 1, &Unaligned), EFI_INVALID_PARAMETER);
}

TEST_F(PlatformMemoryMapTest, OnlyAllocatedPagesCanBeFreed) {
  uint64_t Address = 0x400000;
  ASSERT_EQ(Allocate(AllocateAddress, 2, &Address), EFI_SUCCESS);
  EXPECT_EQ(PlatformFreePages(0x400000, 3), EFI_NOT_FOUND) << "the third page is free";
  EXPECT_EQ(PlatformFreePages(0x9F000, 1), EFI_NOT_FOUND) << "not RAM";
  EXPECT_EQ(PlatformFreePages(0x400000, 2), EFI_SUCCESS);
  EXPECT_EQ(MemoryTypeAt(0x400000), EfiConventionalMemory);
  EXPECT_EQ(PlatformFreePages(0x400000, 2), EFI_NOT_FOUND) << "freed twice";
  // Freed pages are allocatable again.
  EXPECT_EQ(Allocate(AllocateAddress, 2, &Address), EFI_SUCCESS);
}

TEST_F(PlatformMemoryMapTest, RefusesConventionalMemoryAsATypeAndNoOutPointer) {
  uint64_t Address = 0;
  EXPECT_EQ(PlatformAllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &Address),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PlatformAllocatePages(AllocateAnyPages, EfiBootServicesData, 1, nullptr),
            EFI_INVALID_PARAMETER);
}

// The checks' ranges come from the memory map: aligned to their length, wholly free RAM below
// 4 GiB, and taken so that nothing else is allocated there afterwards.
TEST_F(PlatformMemoryMapTest, TestRangesAreAlignedFreeRamAndTaken) {
  uint64_t Aligned = ReserveTestRange(0x400000);
  EXPECT_EQ(Aligned, 0x400000u) << "the first 4 MiB boundary above the loaded image";
  EXPECT_EQ(MemoryTypeAt(Aligned), EfiBootServicesData);
  EXPECT_EQ(MemoryTypeAt(Aligned + 0x3FF000), EfiBootServicesData);
  EXPECT_EQ(ReserveTestRange(0x400000), 0x800000u) << "a taken range is not handed out again";
  EXPECT_EQ(ReserveTestRange(0x2000000), 0u) << "32 MiB of free RAM in one aligned piece: none";
  EXPECT_EQ(ReserveTestRange(0x3000), 0u) << "not a power of two";
}

TEST_F(PlatformMemoryMapTest, TestRangesStayBelowFourGib) {
  AddConventionalMemory(0x100000000, 0x40000000);
  EXPECT_EQ(ReserveTestRange(0x1000000), 0u) << "only 16 MiB of RAM below 4 GiB";
}

} // namespace
