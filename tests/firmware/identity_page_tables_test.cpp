// The page tables the firmware leaves the BSP on: the first 4 GiB mapped to themselves in 2 MiB
// pages, nothing above, in six pages of memory the firmware keeps below 4 GiB.
#include <cstring>

#include "sim/machine/page_walk.h"
#include "sim/scenario/scenario_error.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Checks the BSP's page tables from two sides: TranslateLinear walks them from cr3 to show what
// they map, and AllocatePages shows that their pages cannot be had. A memory map too small for
// them must stop the power-on.
class IdentityPageTables : public FirmwareTest {};

TEST_F(IdentityPageTables, MapTheFirst4GiBToThemselvesAndNothingAbove) {
  Boot();
  const Processor& bsp = machine().bsp_processor();
  ASSERT_NE(bsp.cr3, 0u);
  EXPECT_EQ(bsp.cr3 & 0xFFF, 0u);
  // One PML4, one PDPT and four page directories of 512 entries: 4 x 512 x 2 MiB is 4 GiB.
  EXPECT_LT(bsp.cr3 + 6 * EFI_PAGE_SIZE, 1ull << 32);
  // Includes both sides of a 2 MiB page boundary, 0x1FFFFF and 0x200000, and the last byte below 4
  // GiB.
  for (uint64_t linear :
       {0x0ull, 0x8F000ull, 0x1FFFFFull, 0x200000ull, 0x4FF123ull, 0xFEE00300ull, 0xFFFFFFFFull}) {
    for (PageAccess access : {PageAccess::kRead, PageAccess::kWrite, PageAccess::kFetch}) {
      const PageTranslation translation = TranslateLinear(bsp, linear, access);
      ASSERT_TRUE(translation.modelled);
      EXPECT_EQ(translation.fault, "") << std::hex << linear;
      EXPECT_EQ(translation.physical, linear);
    }
  }
  const PageTranslation above = TranslateLinear(bsp, 1ull << 32, PageAccess::kRead);
  EXPECT_NE(above.fault.find("not present in the PDPTE"), std::string::npos) << above.fault;
}

TEST_F(IdentityPageTables, LieInPagesTheFirmwareKeeps) {
  Boot();
  const uint64_t tables = machine().bsp_processor().cr3;
  for (uint64_t page = 0; page < 6; ++page) {
    EFI_PHYSICAL_ADDRESS address = tables + page * EFI_PAGE_SIZE;
    // A request for an exact address fails when the page is taken, so this probes the six one by
    // one.
    EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &address), EFI_NOT_FOUND)
        << page;
  }
  EXPECT_TRUE(firmware().allocations.empty()) << "not one of the driver-visible service calls";
}

TEST_F(IdentityPageTables, AMemoryMapWithoutRoomForThemIsRefusedAtPowerOn) {
  FirmwareConfig config;
  // One page short of the six the tables need.
  config.memory = {{0x100000, 5 * EFI_PAGE_SIZE}};
  try {
    Boot(config);
    ADD_FAILURE() << "powered on";
  } catch (const ScenarioError& error) {
    EXPECT_EQ(error.member(), "machine.memory");
  }
}

} // namespace
} // namespace sim::testing
