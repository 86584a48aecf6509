// The GCD memory-space map: its initial shape, the pool buffer GetMemorySpaceMap returns, and the
// splitting and merging that SetMemorySpaceAttributes does, with the CPU's say first.
#include <array>
#include <cstring>

#include "driver/uefi/guids.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Boots the firmware with the small memory layout, changes attributes through the DXE services and
// compares the resulting descriptors with literal rows. Map fetches the whole map and frees its
// buffer, and Slice reduces it to base, length and attributes for a range, so splits and merges
// show up as rows appearing and disappearing. Refused changes are checked the same way, by
// comparing slices. The constant holds the capabilities expected of system memory; EFI_MEMORY_XP
// is not among them, which one refusal case depends on.
constexpr uint64_t kCaps = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

class GcdMapTest : public FirmwareTest {
protected:
  // Looks the table up by GUID, 16 bytes being the size of an EFI_GUID, and returns null when
  // there is no such entry.
  DXE_SERVICES* dxe() {
    EFI_SYSTEM_TABLE* st = firmware().system_table();
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &EFI_DXE_SERVICES_TABLE_GUID, 16) ==
          0) {
        return static_cast<DXE_SERVICES*>(st->ConfigurationTable[i].VendorTable);
      }
    }
    return nullptr;
  }

  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Map() {
    UINTN count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
    EXPECT_EQ(dxe()->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
    // The descriptors are copied out before FreePool, because the buffer must not be read
    // afterwards.
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> copy(map, map + count);
    EXPECT_EQ(bs()->FreePool(map), EFI_SUCCESS);
    return copy;
  }

  // (base, length, attributes) of the descriptors inside [base, end).
  std::vector<std::array<uint64_t, 3>> Slice(uint64_t base, uint64_t end) {
    std::vector<std::array<uint64_t, 3>> slice;
    for (const auto& d : Map()) {
      // Selects by start address alone: a descriptor that begins before base is left out even if
      // it reaches into the range, and one that begins inside is reported at full length, not cut
      // at end.
      if (d.BaseAddress >= base && d.BaseAddress < end) {
        slice.push_back({d.BaseAddress, d.Length, d.Attributes});
      }
    }
    return slice;
  }
};

TEST_F(GcdMapTest, InitialMapCoversTheAddressSpaceWithMemoryApicsAndNothingElse) {
  Boot();
  auto map = Map();
  struct Expected {
    uint64_t base, length;
    EFI_GCD_MEMORY_TYPE type;
    uint64_t capabilities;
  };
  // The rows leave no gaps, each base being the previous base plus length: 0x20000 + 0x70000 =
  // 0x90000, then + 0x70000 = 0x100000. The last row ends at 1 << 39, the top of the modelled
  // address space.
  const Expected expected[] = {
      {0, 0x20000, EfiGcdMemoryTypeNonExistent, 0},
      {0x20000, 0x70000, EfiGcdMemoryTypeSystemMemory, kCaps},
      {0x90000, 0x70000, EfiGcdMemoryTypeNonExistent, 0},
      {0x100000, 0x400000, EfiGcdMemoryTypeSystemMemory, kCaps},
      {0x500000, 0xFEC00000 - 0x500000, EfiGcdMemoryTypeNonExistent, 0},
      {0xFEC00000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFEC01000, 0xFEE00000 - 0xFEC01000, EfiGcdMemoryTypeNonExistent, 0},
      {0xFEE00000, 0x1000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFEE01000, (1ull << 39) - 0xFEE01000, EfiGcdMemoryTypeNonExistent, 0},
  };
  // Stops the test on a size mismatch, so the loop cannot index past the end of expected.
  ASSERT_EQ(map.size(), std::size(expected));
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(map[i].BaseAddress, expected[i].base) << i;
    EXPECT_EQ(map[i].Length, expected[i].length) << i;
    EXPECT_EQ(map[i].GcdMemoryType, expected[i].type) << i;
    EXPECT_EQ(map[i].Capabilities, expected[i].capabilities) << i;
    EXPECT_EQ(map[i].Attributes, 0u) << i;
  }
}

TEST_F(GcdMapTest, TheMapIsPoolTheCallerFrees) {
  Boot();
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(dxe()->GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // A reference into the firmware's own list, so its fields are read before FreePool can change
  // that list.
  const Allocation& pool = firmware().allocations.back();
  EXPECT_TRUE(pool.pool);
  EXPECT_EQ(pool.address, reinterpret_cast<uint64_t>(map));
  EXPECT_EQ(pool.size, count * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR));
  EXPECT_EQ(bs()->FreePool(map), EFI_SUCCESS);

  FirmwareConfig config = SmallMemoryConfig();
  // Makes the first allocation fail. The new Boot applies it to a fresh firmware, where the map's
  // buffer is the allocation that hits it.
  config.fail_allocation_n = 1;
  Boot(config);
  EXPECT_EQ(dxe()->GetMemorySpaceMap(&count, &map), EFI_OUT_OF_RESOURCES);
}

TEST_F(GcdMapTest, SettingAttributesSplitsAndSettingThemBackMerges) {
  Boot();
  // Cuts the middle out of the 4 MiB descriptor at 0x100000, leaving 0x100000 bytes before it and
  // 0x200000 after it.
  ASSERT_EQ(dxe()->SetMemorySpaceAttributes(0x200000, 0x100000, EFI_MEMORY_WB), EFI_SUCCESS);
  using Row = std::array<uint64_t, 3>;
  EXPECT_EQ(Slice(0x100000, 0x500000), (std::vector<Row>{{0x100000, 0x100000, 0},
                                                         {0x200000, 0x100000, EFI_MEMORY_WB},
                                                         {0x300000, 0x200000, 0}}));
  // Covers exactly the tail, which then equals its left neighbour and joins it: 0x100000 +
  // 0x200000 = 0x300000 bytes from 0x200000.
  ASSERT_EQ(dxe()->SetMemorySpaceAttributes(0x300000, 0x200000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(Slice(0x100000, 0x500000),
            (std::vector<Row>{{0x100000, 0x100000, 0}, {0x200000, 0x300000, EFI_MEMORY_WB}}));
  // The remaining head now matches too, so one descriptor of 0x400000 bytes is left, as at boot
  // but with the new attribute.
  ASSERT_EQ(dxe()->SetMemorySpaceAttributes(0x100000, 0x100000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(Slice(0x100000, 0x500000), (std::vector<Row>{{0x100000, 0x400000, EFI_MEMORY_WB}}));
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR one{};
  // Asks for the last page of the range and gets the whole merged descriptor, whose base is far
  // below the address given.
  ASSERT_EQ(dxe()->GetMemorySpaceDescriptor(0x4FF000, &one), EFI_SUCCESS);
  EXPECT_EQ(one.BaseAddress, 0x100000u);
  EXPECT_EQ(one.Attributes, EFI_MEMORY_WB);
}

TEST_F(GcdMapTest, RefusedChangesLeaveTheMapAlone) {
  Boot();
  auto before = Slice(0, 1ull << 39);
  struct Case {
    const char* what;
    uint64_t base, length, attributes;
    EFI_STATUS status;
  };
  // The range case covers 0x80000 to 0xA0000 while memory ends at 0x90000, so a change that is
  // only half possible must be refused as a whole. The unaligned base 0x100800 is not a multiple
  // of the 4 KiB page.
  const Case cases[] = {
      {"write-back on the I/O APIC", 0xFEC00000, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"a capability memory lacks", 0x100000, 0x1000, EFI_MEMORY_XP, EFI_UNSUPPORTED},
      {"a range reaching into non-existent space", 0x80000, 0x20000, EFI_MEMORY_UC,
       EFI_UNSUPPORTED},
      {"zero length", 0x100000, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"unaligned base", 0x100800, 0x1000, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"beyond the address space", 1ull << 39, 0x1000, 0, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dxe()->SetMemorySpaceAttributes(c.base, c.length, c.attributes), c.status) << c.what;
  }
  EXPECT_EQ(Slice(0, 1ull << 39), before);
  // Refused calls are logged as well, in call order, so index 1 is the second case, the one with
  // EFI_MEMORY_XP.
  ASSERT_EQ(firmware().gcd_attribute_calls.size(), std::size(cases));
  EXPECT_EQ(firmware().gcd_attribute_calls[1].attributes, EFI_MEMORY_XP);
  EXPECT_EQ(firmware().gcd_attribute_calls[1].status, EFI_UNSUPPORTED);
}

TEST_F(GcdMapTest, TheCpuIsAskedFirstAndItsRefusalKeepsTheMap) {
  Boot();
  std::vector<std::array<uint64_t, 3>> asked;
  EFI_STATUS answer = EFI_SUCCESS;
  // The hook captures answer by reference, so assigning to it below changes the reply to the next
  // call without installing a new hook.
  firmware().cpu_set_memory_attributes = [&](uint64_t base, uint64_t length, uint64_t attributes) {
    asked.push_back({base, length, attributes});
    return answer;
  };
  ASSERT_EQ(dxe()->SetMemorySpaceAttributes(0x20000, 0x10000, EFI_MEMORY_UC), EFI_SUCCESS);
  answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(dxe()->SetMemorySpaceAttributes(0x30000, 0x10000, EFI_MEMORY_WT), EFI_DEVICE_ERROR);
  // A change the map itself refuses never reaches the CPU.
  EXPECT_EQ(dxe()->SetMemorySpaceAttributes(0xFEE00000, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  using Row = std::array<uint64_t, 3>;
  // Two entries for three calls: the refusal by the CPU was still asked, while write-back on the
  // local APIC page failed on its capabilities first.
  EXPECT_EQ(asked, (std::vector<Row>{{0x20000, 0x10000, EFI_MEMORY_UC},
                                     {0x30000, 0x10000, EFI_MEMORY_WT}}));
  // The rest of low memory is still one piece, 0x30000 + 0x60000 = 0x90000, so the refused change
  // left no split behind.
  EXPECT_EQ(Slice(0x20000, 0x90000),
            (std::vector<Row>{{0x20000, 0x10000, EFI_MEMORY_UC}, {0x30000, 0x60000, 0}}));
}

} // namespace
} // namespace sim::testing
