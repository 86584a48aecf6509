// The configuration table and the HOB list in their published PI layout.
#include <cstring>

#include "driver/uefi/guids.h"
#include "driver/uefi/hob.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Boots the simulated firmware with different configurations and reads its configuration table and
// HOB list back the way a driver would, through the system table. ConfigurationEntry finds a table
// by GUID, and Walk starts from the HOB list found there and follows the lengths to the end HOB.
// Tests must Boot before using either, and look again after a change, since adding a HOB moves the
// end of the list.
class HobListTest : public FirmwareTest {
protected:
  // Compares the 16 GUID bytes and returns the first match, or null when the table has no such
  // entry.
  void* ConfigurationEntry(const EFI_GUID& guid) {
    EFI_SYSTEM_TABLE* st = firmware().system_table();
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (std::memcmp(&st->ConfigurationTable[i].VendorGuid, &guid, sizeof(guid)) == 0) {
        return st->ConfigurationTable[i].VendorTable;
      }
    }
    return nullptr;
  }

  // The HOBs of the list as (type, length, start) up to and including the end HOB.
  std::vector<const EFI_HOB_GENERIC_HEADER*> Walk() {
    std::vector<const EFI_HOB_GENERIC_HEADER*> hobs;
    auto* hob = static_cast<const uint8_t*>(ConfigurationEntry(EFI_HOB_LIST_GUID));
    // The guard stops a list with a zero length or no end HOB from looping forever. With no list
    // at all the result is empty.
    for (int guard = 0; hob != nullptr && guard < 100; ++guard) {
      auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
      hobs.push_back(header);
      if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
        break;
      }
      // HobLength covers the header too, so it is the whole distance to the next HOB.
      hob += header->HobLength;
    }
    return hobs;
  }
};

TEST_F(HobListTest, PhitThenThePlatformRecordHobThenTheEnd) {
  // 272 and 8 need no padding, 1 and 13 do.
  for (size_t size : {272u, 1u, 8u, 13u}) {
    FirmwareConfig config = SmallMemoryConfig();
    for (size_t i = 0; i < size; ++i) {
      // Counting from 1 keeps the data of the short records nonzero, so it can't be mistaken for
      // padding.
      config.hob_platform_cpu_info.push_back(static_cast<uint8_t>(i + 1));
    }
    Boot(config);
    auto hobs = Walk();
    ASSERT_EQ(hobs.size(), 3u) << size;
    EXPECT_EQ(hobs[0]->HobType, EFI_HOB_TYPE_HANDOFF);
    EXPECT_EQ(hobs[0]->HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
    auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobs[0]);
    // The field holds the address of the end HOB itself, not of the byte after it.
    EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uint64_t>(hobs[2]));
    EXPECT_EQ(phit->EfiMemoryBottom, 0x20000u);
    EXPECT_EQ(phit->EfiMemoryTop, 0x500000u);

    auto* guid_hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hobs[1]);
    EXPECT_EQ(guid_hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    // 24 is the 8-byte header plus the 16-byte GUID, and the data is rounded up to 8: 13 bytes
    // give 24 + 16 = 40, 272 give 296.
    EXPECT_EQ(guid_hob->Header.HobLength, 24 + ((size + 7) / 8) * 8) << size;
    EXPECT_EQ(std::memcmp(&guid_hob->Name, &PlatformCpuInfoHobGuid, 16), 0);
    auto* data = reinterpret_cast<const uint8_t*>(guid_hob) + 24;
    EXPECT_EQ(std::memcmp(data, config.hob_platform_cpu_info.data(), size), 0) << size;
    // For 13 bytes this checks data[13] to data[15]; for 8 and 272 the loop doesn't run.
    for (size_t i = size; i < guid_hob->Header.HobLength - 24u; ++i) {
      EXPECT_EQ(data[i], 0) << "padding byte " << i;
    }
    EXPECT_EQ(hobs[2]->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(hobs[2]->HobLength, 8u);
  }
}

TEST_F(HobListTest, HobsAddedLaterGoBeforeTheEndOfTheSameList) {
  Boot();
  void* start = ConfigurationEntry(EFI_HOB_LIST_GUID);
  ASSERT_EQ(Walk().size(), 2u); // no platform record: PHIT and end only
  const EFI_GUID bist = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  firmware().AddGuidHob(bist, {0xAA, 0xBB, 0xCC, 0xDD});
  // The list grows in place, so a pointer taken before the addition still finds its start.
  EXPECT_EQ(ConfigurationEntry(EFI_HOB_LIST_GUID), start);
  auto hobs = Walk();
  ASSERT_EQ(hobs.size(), 3u);
  auto* added = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hobs[1]);
  EXPECT_EQ(std::memcmp(&added->Name, &bist, 16), 0);
  // 24 + 4 = 28, rounded up to 32; the four data bytes are at 24 to 27.
  EXPECT_EQ(added->Header.HobLength, 32u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(added)[27], 0xDD);
  auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobs[0]);
  // The end HOB has moved, and the PHIT must follow it.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uint64_t>(hobs[2]));
}

TEST_F(HobListTest, ConfigurationTableHoldsWhatTheConfigurationAsksFor) {
  // Bit 0 asks for the HOB list and bit 1 for the DXE services, so the four masks cover each
  // combination.
  for (int mask = 0; mask < 4; ++mask) {
    FirmwareConfig config = SmallMemoryConfig();
    config.hob_list = (mask & 1) != 0;
    config.dxe_services = (mask & 2) != 0;
    Boot(config);
    EXPECT_EQ(ConfigurationEntry(EFI_HOB_LIST_GUID) != nullptr, config.hob_list) << mask;
    auto* dxe = static_cast<DXE_SERVICES*>(ConfigurationEntry(EFI_DXE_SERVICES_TABLE_GUID));
    EXPECT_EQ(dxe != nullptr, config.dxe_services) << mask;
    if (dxe != nullptr) {
      EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
    }
    // The flags add up as 0 or 1, which also shows that the table holds no other entries.
    EXPECT_EQ(firmware().system_table()->NumberOfTableEntries,
              static_cast<UINTN>(config.hob_list) + config.dxe_services);
  }
}

} // namespace
} // namespace sim::testing
