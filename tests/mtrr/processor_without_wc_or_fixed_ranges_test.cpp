// The driver on processors whose MTRR capability register lacks the WC bit or the fixed-range
// registers: it refuses what such a processor cannot do, touches no register it lacks, and its
// start-up, save, load and GCD refresh run without a fault.
#include "driver/mtrr/memory_attributes.h"
#include "sim/firmware/gcd_map.h"
#include "sim/report/report.h"
#include "tests/mtrr/mtrr_fixture.h"
#include "tests/support/scenario_fixture.h"

namespace sim::testing {
namespace {

constexpr uint64_t kFix = 1ull << 8, kWcCap = 1ull << 10;

struct PlainRequestCase {
  const char* what;
  uint64_t capability;
  uint64_t base, length, attributes;
  EFI_STATUS status;
};

class CapabilityRequests : public MtrrTest,
                           public ::testing::WithParamInterface<PlainRequestCase> {};

// A refused request writes no MTRR at all; TearDown checks that no write faulted.
TEST_P(CapabilityRequests, RequestsTheProcessorCannotHoldAreRefusedBeforeAnyWrite) {
  const PlainRequestCase& c = GetParam();
  MtrrMachineShape shape;
  shape.capability = {c.capability};
  PowerOn(shape);
  SetPair(0, 0, 0x80000000, kWb);
  EXPECT_EQ(SetMemoryAttributes(c.base, c.length, c.attributes), c.status) << c.what;
  if (EFI_ERROR(c.status)) {
    EXPECT_TRUE(cpu().msr_writes.empty()) << c.what;
  } else {
    EXPECT_FALSE(cpu().msr_writes.empty()) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Capabilities, CapabilityRequests,
    ::testing::Values(PlainRequestCase{"WC without the WC bit", kFix, 0x80000000, 0x10000000,
                                       EFI_MEMORY_WC, EFI_UNSUPPORTED},
                      PlainRequestCase{"WC below 1 MiB without the WC bit", kFix, 0xA0000, 0x20000,
                                       EFI_MEMORY_WC, EFI_UNSUPPORTED},
                      PlainRequestCase{"WC with it", kFix | kWcCap, 0x80000000, 0x10000000,
                                       EFI_MEMORY_WC, EFI_SUCCESS},
                      PlainRequestCase{"WB without the WC bit", kFix, 0x80000000, 0x10000000,
                                       EFI_MEMORY_WB, EFI_SUCCESS},
                      PlainRequestCase{"below 1 MiB without fixed ranges", kWcCap, 0xA0000, 0x20000,
                                       EFI_MEMORY_UC, EFI_UNSUPPORTED},
                      PlainRequestCase{"across 1 MiB without fixed ranges", kWcCap, 0xC0000,
                                       0x140000, EFI_MEMORY_UC, EFI_UNSUPPORTED},
                      PlainRequestCase{"above 1 MiB without fixed ranges", kWcCap, 0x80000000,
                                       0x10000000, EFI_MEMORY_WB, EFI_SUCCESS},
                      PlainRequestCase{"below 1 MiB with them", kFix | kWcCap, 0xA0000, 0x20000,
                                       EFI_MEMORY_WB, EFI_SUCCESS}));

// Save and load between processors with and without fixed ranges: each touches only the
// registers it has, and the pairs and the default type arrive.
TEST_F(MtrrTest, SaveAndLoadTouchNoFixedRangeRegisterAProcessorLacks) {
  MtrrMachineShape shape;
  shape.vcnt = {8, 8, 8};
  shape.capability = {kWcCap, kWcCap, kFix | kWcCap};
  PowerOn(shape);
  SetPair(0, 0, 0x80000000, kWb);
  SetPair(1, 0x70000000, 0x10000000, kUc);
  cpu().SetMsr(0x2FF, kMtrrOn | kUc);
  SaveMtrrs();
  for (size_t k = 1; k < 3; ++k) {
    machine().RunAs(k, [] { LoadSavedMtrrs(nullptr); });
    for (uint32_t pair = 0; pair < 8; ++pair) {
      EXPECT_EQ(Msr(0x200 + 2 * pair, k), Msr(0x200 + 2 * pair)) << k;
      EXPECT_EQ(Msr(0x201 + 2 * pair, k), Msr(0x201 + 2 * pair)) << k;
    }
    EXPECT_EQ(Msr(0x2FF, k), Msr(0x2FF)) << k;
  }
  std::vector<uint32_t> written = WrittenMsrs(1);
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](uint32_t msr) { return msr >= 0x250 && msr <= 0x26F; }),
            0);
  // A processor with fixed ranges that takes them from one without gets them all UC.
  for (const FixedMtrrRange& range : kFixedMtrrRanges) {
    EXPECT_EQ(Msr(range.msr, 2), 0u) << std::hex << range.msr;
  }
}

struct BootedWithoutWc {
  explicit BootedWithoutWc(const std::string& overrides) : session(test::ScenarioWith(overrides)) {
    session.Boot();
    session.RunActions();
    report = BuildReport(session);
  }
  Session session;
  nlohmann::json report;
};

// The whole start-up, the GCD refresh and requests through the action, on a machine whose
// processors lack the fixed ranges or WC. The actions are a UC request below 1 MiB, a WC one and a
// WB one above it.
TEST(MtrrCapabilityScenario, StartUpAndRequestsRunWithoutAFault) {
  struct Case {
    const char* capability;
    std::vector<EFI_STATUS> statuses;
    bool fixed;
  };
  const Case cases[] = {
      {"0x400", {EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS}, false},
      {"0x100", {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_SUCCESS}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("MTRRCAP ") + c.capability);
    BootedWithoutWc boot(R"({"machine": {"profile": {"msrs": {"0xFE": ")" +
                         std::string(c.capability) +
                         R"("}}}, "actions": [
        {"do": "set_memory_attributes", "base": "0xA0000", "length": "0x20000", "attributes": 1},
        {"do": "set_memory_attributes", "base": "0x80000000", "length": "0x10000000",
         "attributes": 2},
        {"do": "set_memory_attributes", "base": "0x90000000", "length": "0x10000000",
         "attributes": 8}]})");
    EXPECT_EQ(boot.report["entry_status"], 0u);
    EXPECT_TRUE(boot.report["problems"].empty()) << boot.report["problems"];
    ASSERT_EQ(boot.report["actions"].size(), c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(boot.report["actions"][i]["status"], c.statuses[i]) << "action " << i;
    }
    EXPECT_EQ(boot.report["mtrrs"][0]["fixed"].empty(), !c.fixed);
    const Processor& bsp = boot.session.machine().processor(0);
    EXPECT_TRUE(bsp.faults.empty()) << bsp.faults.front().what;
    // Without fixed ranges the first MiB takes pair 0's WB, in the map too.
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(boot.session.firmware().gcd().GetDescriptor(0x10000, &d), EFI_SUCCESS);
    EXPECT_EQ(d.Attributes & 0x1F, EFI_MEMORY_WB);
  }
}

} // namespace
} // namespace sim::testing
