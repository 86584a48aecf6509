// What a scenario's firmware gives the OS hand-off by default and on request: the TSEG placed at
// the top of RAM, legacy BIOS support off, the SMM protocols left out by name.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/uefi/guids.h"
#include "sim/firmware/legacy_bios.h"
#include "sim/firmware/smm_model.h"
#include "tests/support/scenario_fixture.h"

namespace {

// Loads scenarios with few or no overrides and checks what the firmware side then offers the OS
// hand-off. The first tests look only at the loaded scenario, where defaults are filled in and a
// region without a base is placed. The later ones start a session from it and examine the
// protocols, low memory and reserved ranges that the values lead to. The last calls the legacy
// BIOS protocol itself and checks both its status and the memory it touches.
TEST(HandOffScenarioValues, TheDefaultIsAUefiBootWithAnEightMebibyteTsegAtTheTopOfRam) {
  const sim::Scenario scenario = test::ScenarioWith("{}");
  ASSERT_EQ(scenario.firmware.smm.smram.size(), 1u);
  // With its size of 0x800000 the region ends at 0x7FF00000.
  EXPECT_EQ(scenario.firmware.smm.smram[0].base, 0x7F700000u);
  EXPECT_EQ(scenario.firmware.smm.smram[0].size, 0x800000u);
  EXPECT_FALSE(scenario.firmware.smm.smram[0].locked);
  EXPECT_FALSE(scenario.firmware.smm.allocate_pool_fails);
  EXPECT_EQ(scenario.firmware.smm.smi_data_register, 0xB3);
  EXPECT_FALSE(scenario.firmware.legacy_bios.present);
}

// A region without a base follows the RAM range that ends highest, and is left out when that
// range is not larger than it.
TEST(HandOffScenarioValues, ATsegWithoutABaseFollowsTheHighestRamRange) {
  const sim::Scenario placed = test::ScenarioWith(
      R"({"machine": {"memory": [{"base": "0x100000", "length": "0x1000000"},
                                 {"base": "0x10000", "length": "0x90000"}]},
          "firmware": {"smm": {"smram": [{"size": "0x100000", "locked": true}]}}})");
  ASSERT_EQ(placed.firmware.smm.smram.size(), 1u);
  // The first range ends at 0x1100000, and taking off the region's 0x100000 gives this base. The
  // lower range is listed last, so going by list order would give a different place.
  EXPECT_EQ(placed.firmware.smm.smram[0].base, 0x1000000u);
  EXPECT_TRUE(placed.firmware.smm.smram[0].locked);
  const sim::Scenario too_small = test::ScenarioWith(
      R"({"machine": {"memory": [{"base": "0x100000", "length": "0x800000"}]}})");
  // The default region of 0x800000 bytes is exactly as long as this RAM range, and equal is not
  // enough.
  EXPECT_TRUE(too_small.firmware.smm.smram.empty());
}

TEST(HandOffScenarioValues, TheSmmProtocolsAndLegacyBiosAreThereAsTheScenarioSays) {
  struct Case {
    const char* overrides;
    bool access, control, legacy;
  };
  const Case cases[] = {
      {"{}", true, true, false},
      {R"({"firmware": {"absent_protocols": ["smm_access"]}})", false, true, false},
      {R"({"firmware": {"absent_protocols": ["smm_control"]}})", true, false, false},
      {R"({"firmware": {"legacy_bios": {"present": true}}})", true, true, true},
  };
  for (const Case& c : cases) {
    // Each case gets a new session, so protocols from an earlier one can't satisfy the lookups.
    sim::Session session(test::EntryOnly(test::ScenarioWith(c.overrides)));
    sim::Firmware& firmware = session.firmware();
    EXPECT_EQ(firmware.FindProtocol(EFI_SMM_ACCESS_PROTOCOL_GUID) != nullptr, c.access)
        << c.overrides;
    EXPECT_EQ(firmware.FindProtocol(EFI_SMM_CONTROL_PROTOCOL_GUID) != nullptr, c.control)
        << c.overrides;
    EXPECT_EQ(firmware.FindProtocol(EFI_LEGACY_BIOS_PROTOCOL_GUID) != nullptr, c.legacy)
        << c.overrides;
  }
}

// The BIOS data area word and the size byte are what memory holds, below and inside the
// simulated memory alike, and the area's pages are reserved.
TEST(HandOffScenarioValues, TheExtendedBiosDataAreaIsInLowMemoryAndReserved) {
  struct Case {
    uint16_t segment;
    uint8_t kib;
  };
  for (const Case& c : {Case{0x9C00, 4}, Case{0x0100, 0xFF}, Case{0xFFFF, 0}}) {
    // The JSON library turns a braced list into an object only if every element is a pair that
    // starts with a string, so the nesting of braces matters here.
    nlohmann::json overrides = {
        {"firmware",
         {{"legacy_bios", {{"present", true}, {"ebda_segment", c.segment}, {"ebda_kib", c.kib}}}}}};
    sim::Session session(test::EntryOnly(test::ScenarioWith(overrides.dump())));
    sim::Machine& machine = session.machine();
    EXPECT_EQ(machine.MmioRead(0x40E, 2), c.segment);
    EXPECT_EQ(machine.MmioRead(uint64_t(c.segment) * 16, 1), c.kib);
    // Segment 0x9C00 with 4 KiB starts at 0x9C000 and ends at 0x9D000.
    const uint64_t end = uint64_t(c.segment) * 16 + uint64_t(c.kib) * 1024;
    bool reserved = false;
    for (const sim::ReservedRange& range : session.firmware().reserved_ranges) {
      // The range may reach past the area's end, since whole pages are reserved.
      reserved |= range.what == "extended BIOS data area" && range.base + range.size >= end;
    }
    // An area of 0 KiB, or one that ends at or below the simulated memory, needs no reservation.
    EXPECT_EQ(reserved, end > sim::kPhysicalBase && c.kib != 0) << c.segment;
    // The message is built only on failure, so front is not called on an empty list.
    EXPECT_TRUE(machine.hazards().empty()) << machine.hazards().front();
  }
}

TEST(HandOffScenarioValues, CopyLegacyRegionWritesOnlyIntoTheLegacyRegion) {
  sim::Session session(
      test::EntryOnly(test::ScenarioWith(R"({"firmware": {"legacy_bios": {"present": true}}})")));
  auto* legacy = static_cast<EFI_LEGACY_BIOS_PROTOCOL*>(
      session.firmware().FindProtocol(EFI_LEGACY_BIOS_PROTOCOL_GUID));
  ASSERT_NE(legacy, nullptr);
  uint8_t source[16];
  for (size_t i = 0; i < sizeof source; i++) {
    source[i] = uint8_t(0xA0 + i);
  }
  struct Case {
    uint64_t destination;
    UINTN size;
    EFI_STATUS status;
  };
  // The region runs from 0xC0000 up to but not including 0x100000. A copy of 16 bytes at 0xFFFF0
  // just fits, while one at 0xFFFF8 would end at 0x100008. With the largest size, the end address
  // wraps round to 0xBFFFF, so comparing that sum with the upper bound would not catch it.
  const Case cases[] = {
      {0xC0000, 16, EFI_SUCCESS},       {0xFFFF0, 16, EFI_SUCCESS},
      {0xBFFF8, 16, EFI_ACCESS_DENIED}, {0xFFFF8, 16, EFI_ACCESS_DENIED},
      {0x9D000, 16, EFI_ACCESS_DENIED}, {0xC0000, UINTN(-1), EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    auto* to = reinterpret_cast<uint8_t*>(c.destination);
    uint8_t before[sizeof source] = {};
    std::memcpy(before, to, sizeof before);
    EXPECT_EQ(legacy->CopyLegacyRegion(legacy, c.size, to, source), c.status) << c.destination;
    // A refused copy must leave the destination as it was, with no part written.
    const uint8_t* expected = c.status == EFI_SUCCESS ? source : before;
    EXPECT_EQ(std::memcmp(to, expected, sizeof source), 0) << c.destination;
  }
  // Refused calls are recorded as well as successful ones.
  EXPECT_EQ(session.firmware().legacy_bios().copies().size(), std::size(cases));
}

} // namespace
