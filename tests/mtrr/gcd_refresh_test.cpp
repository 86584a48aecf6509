// The start-up GCD refresh against the simulator's GCD map, with the GCD services handing every
// change to SetMemoryAttributes as a DXE core hands it to the CPU architectural protocol.
#include <cstring>

#include "driver/core/service_layer.h"
#include "driver/mtrr/memory_attributes.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/gcd_map.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

class GcdRefreshTest : public MtrrTest {
protected:
  // The BSP's MTRRs are set by the test before it calls Boot.
  void Boot(std::vector<MemoryRange> memory = {{0x10000, 0xF0000}, {0x100000, 0x7FE00000}}) {
    FirmwareConfig config;
    config.memory = std::move(memory);
    firmware_ = std::make_unique<Firmware>(machine(), config);
    firmware_->cpu_set_memory_attributes = [](uint64_t base, uint64_t length, uint64_t attributes) {
      return SetMemoryAttributes(base, length, attributes);
    };
    InitializeServiceTables(firmware_->image_handle(), firmware_->system_table());
    GcdSyncPending = 1;
    ClearLogs();
  }
  void TearDown() override {
    firmware_.reset();
    MtrrTest::TearDown();
  }

  // The cache attribute bits of the descriptor that holds address.
  uint64_t CacheAttributesAt(uint64_t address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(firmware_->gcd().GetDescriptor(address, &d), EFI_SUCCESS);
    return d.Attributes & kCacheBits;
  }

  std::unique_ptr<Firmware> firmware_;
};

TEST_F(GcdRefreshTest, MapTakesTheTypesTheMtrrsGiveAndNoMtrrIsWritten) {
  PowerOn();
  SetAllFixed(kWb);
  cpu().SetMsr(0x259, 0);                  // [0xA0000, 0xC0000) UC
  SetPair(0, 0, 0x80000000, kWb);          // RAM write-back
  SetPair(1, 0x70000000, 0x10000000, kUc); // a UC hole inside it
  Boot();
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  EXPECT_EQ(CacheAttributesAt(0x10000), EFI_MEMORY_WB);
  EXPECT_EQ(CacheAttributesAt(0xA0000), EFI_MEMORY_UC);
  EXPECT_EQ(CacheAttributesAt(0x100000), EFI_MEMORY_WB);
  EXPECT_EQ(CacheAttributesAt(0x6FFFF000), EFI_MEMORY_WB);
  EXPECT_EQ(CacheAttributesAt(0x70000000), EFI_MEMORY_UC);
  EXPECT_EQ(CacheAttributesAt(kIoApicBase), EFI_MEMORY_UC);
  for (uint32_t index : WrittenMsrs()) {
    ADD_FAILURE() << "the refresh wrote MSR 0x" << std::hex << index;
  }
  // The pool buffer of the map was given back.
  for (const Allocation& allocation : firmware_->allocations) {
    EXPECT_TRUE(!allocation.pool || allocation.freed) << std::hex << allocation.address;
  }
}

TEST_F(GcdRefreshTest, UncoveredMemoryCarriesTheDefaultTypeAlone) {
  PowerOn();
  Boot();
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(firmware_->gcd().GetDescriptor(0x200000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes, EFI_MEMORY_UC);
}

// The local APIC page allows only UC; under a WB pair it is left with no cache attribute.
TEST_F(GcdRefreshTest, DescriptorWithoutTheCapabilityEndsWithNoCacheAttribute) {
  PowerOn();
  SetPair(0, 0xFE000000, 0x1000000, kWb);
  Boot();
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  EXPECT_EQ(CacheAttributesAt(kLocalApicBase), 0u);
}

// Fixed ranges 0-0x9FFFF WB, 0xA0000-0xBFFFF UC, 0xC0000-0xFFFFF WP come as three runs. WP is not
// among the capabilities of the simulator's memory, so the last run leaves no cache attribute.
TEST_F(GcdRefreshTest, FixedRangesComeLastAsRunsOfEqualType) {
  PowerOn();
  SetAllFixed(kWp);
  cpu().SetMsr(0x250, 0x0606060606060606);
  cpu().SetMsr(0x258, 0x0606060606060606);
  cpu().SetMsr(0x259, 0);
  SetPair(0, 0, 0x80000000, kUc); // below 1 MiB the fixed ranges win over it
  Boot();
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  std::vector<GcdAttributeCall> low;
  for (const GcdAttributeCall& call : firmware_->gcd_attribute_calls) {
    if (call.base < 0x100000) {
      low.push_back(call);
    }
  }
  ASSERT_GE(low.size(), 3u);
  const GcdAttributeCall* last = &low[low.size() - 3];
  EXPECT_EQ(last[0].base, 0x10000u); // the first run, clipped to the memory that exists
  EXPECT_EQ(last[0].length, 0xA0000u - 0x10000);
  EXPECT_EQ(last[0].attributes, EFI_MEMORY_WB);
  EXPECT_EQ(last[1].base, 0xA0000u);
  EXPECT_EQ(last[1].length, 0x20000u);
  EXPECT_EQ(last[1].attributes, EFI_MEMORY_UC);
  EXPECT_EQ(last[2].base, 0xC0000u);
  EXPECT_EQ(last[2].length, 0x40000u);
  EXPECT_EQ(last[2].attributes, 0u);
  EXPECT_EQ(CacheAttributesAt(0x10000), EFI_MEMORY_WB);
}

TEST_F(GcdRefreshTest, ReservedFixedTypeLeavesNoCacheAttribute) {
  PowerOn();
  SetAllFixed(kWb);
  cpu().SetMsr(0x250, 0x0606060606060206); // [0x10000, 0x20000) holds reserved type 2
  Boot();
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  EXPECT_EQ(CacheAttributesAt(0x10000), 0u);
  EXPECT_EQ(CacheAttributesAt(0x20000), EFI_MEMORY_WB);
}

// A hand-made map: memory, non-existent space, memory, memory.
TEST_F(GcdRefreshTest, RangeIsClippedToEachDescriptorAndNonExistentOnesAreSkipped) {
  PowerOn();
  Boot();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR map[] = {
      {0x100000, 0x1000, kMemoryCapabilities, EFI_MEMORY_RUNTIME, EfiGcdMemoryTypeSystemMemory},
      {0x101000, 0x1000, 0, 0, EfiGcdMemoryTypeNonExistent},
      {0x102000, 0x1000, kMemoryCapabilities, 0, EfiGcdMemoryTypeSystemMemory},
      {0x103000, 0x1000, kMemoryCapabilities, EFI_MEMORY_WC, EfiGcdMemoryTypeSystemMemory},
  };
  EXPECT_EQ(SetGcdCacheAttributeForRange(map, 4, 0x100800, 0x3000, EFI_MEMORY_WB), EFI_SUCCESS);
  const auto& calls = firmware_->gcd_attribute_calls;
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].base, 0x100800u);
  EXPECT_EQ(calls[0].length, 0x800u);
  EXPECT_EQ(calls[0].attributes, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB);
  EXPECT_EQ(calls[1].base, 0x102000u);
  EXPECT_EQ(calls[1].length, 0x1000u);
  EXPECT_EQ(calls[2].base, 0x103000u);
  EXPECT_EQ(calls[2].length, 0x800u);
  EXPECT_EQ(calls[2].attributes, EFI_MEMORY_WB); // the old cache attribute is gone
  EXPECT_EQ(SetGcdCacheAttributeForRange(map, 4, 0x103000, 0x2000, EFI_MEMORY_WB), EFI_NOT_FOUND);
  EXPECT_EQ(calls.size(), 3u);
}

// A range starting in a gap of the map: the descriptors from the first up to the one holding the
// range's end are visited, and those lying wholly below the range are not written.
TEST_F(GcdRefreshTest, RangeStartingInAGapWritesOnlyWhatItCovers) {
  PowerOn();
  Boot();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR map[] = {
      {0x100000, 0x1000, kMemoryCapabilities, 0, EfiGcdMemoryTypeSystemMemory},
      {0x103000, 0x2000, kMemoryCapabilities, 0, EfiGcdMemoryTypeSystemMemory},
  };
  EXPECT_EQ(SetGcdCacheAttributeForRange(map, 2, 0x102000, 0x2000, EFI_MEMORY_WB), EFI_SUCCESS);
  const auto& calls = firmware_->gcd_attribute_calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].base, 0x103000u);
  EXPECT_EQ(calls[0].length, 0x1000u);
}

EFIAPI EFI_STATUS FailingMemorySpaceMap(UINTN*, EFI_GCD_MEMORY_SPACE_DESCRIPTOR**) {
  return EFI_OUT_OF_RESOURCES;
}

TEST_F(GcdRefreshTest, FailingMapIsReturnedAndNothingIsWritten) {
  PowerOn();
  SetPair(0, 0, 0x80000000, kWb);
  Boot();
  DxeServices->GetMemorySpaceMap = FailingMemorySpaceMap;
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(firmware_->gcd_attribute_calls.empty());
}

// While the refresh runs, the changes it makes through the GCD services reach SetMemoryAttributes
// and write nothing; once the flag is clear the same call programs the MTRRs.
TEST_F(GcdRefreshTest, AfterTheRefreshGcdChangesProgramTheMtrrs) {
  PowerOn();
  Boot();
  EXPECT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  EXPECT_TRUE(cpu().msr_writes.empty());
  GcdSyncPending = 0;
  EXPECT_EQ(DxeServices->SetMemorySpaceAttributes(0x100000, 0x100000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(0x100000), kWb);
  EXPECT_EQ(CacheAttributesAt(0x100000), EFI_MEMORY_WB);
  // A refusal of the CPU (WC inside the WB pair) leaves the map as it was.
  EXPECT_EQ(DxeServices->SetMemorySpaceAttributes(0x101000, 0x1000, EFI_MEMORY_WC),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(CacheAttributesAt(0x101000), EFI_MEMORY_WB);
}

} // namespace
} // namespace sim::testing
