// The start-up GCD refresh compared with the processor over many random MTRR states: after the
// refresh, every address of memory whose type the processor defines carries the attribute of that
// type (as far as its descriptor's capabilities allow). The states mix overlapping pairs of every
// type, pairs beyond the sixth and the eighth, reserved default types, and MTRRs or fixed ranges
// disabled.
//
// A failure names its seed; the environment variable GCD_MODEL_SEED replays that seed alone.
#include <cstdlib>
#include <random>
#include <sstream>

#include "driver/core/service_layer.h"
#include "driver/mtrr/memory_attributes.h"
#include "sim/firmware/firmware.h"
#include "sim/firmware/gcd_map.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

constexpr uint64_t kTypes[] = {kUc, kWc, kWt, kWp, kWb};

class GcdRefreshModelTest : public MtrrTest {
protected:
  void TearDown() override {
    firmware_.reset();
    MtrrTest::TearDown();
  }

  void RandomState(std::mt19937_64& rng) {
    auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    MtrrMachineShape shape;
    const uint32_t counts[] = {2, 6, 8, 10};
    shape.vcnt = {counts[below(4)]};
    const uint64_t enables[] = {kMtrrOn, kMtrrOn, kMtrrOn, 0, 1ull << 10, 1ull << 11};
    shape.default_type = enables[below(6)] | kTypes[below(5)];
    firmware_.reset(); // the previous seed's
    PowerOn(shape);
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      uint64_t value = 0, uniform = kTypes[below(5)];
      for (unsigned byte = 0; byte < 8; ++byte) {
        value |= (below(10) < 7 ? uniform : kTypes[below(5)]) << (8 * byte);
      }
      cpu().SetMsr(range.msr, value);
    }
    for (uint32_t pair = 0; pair < shape.vcnt[0]; ++pair) {
      if (below(10) < 3) {
        continue;
      }
      uint64_t size = 1ull << (12 + below(20)); // 4 KiB to 2 GiB
      uint64_t base = below((4ull << 30) / size) * size;
      SetPair(pair, base, size, kTypes[below(5)]);
    }
    Boot();
  }

  // The firmware over the MTRRs set so far, with the GCD services handing changes to the driver.
  void Boot() {
    FirmwareConfig config;
    config.memory = {{0x10000, 0xF0000}, {0x100000, 0x7FE00000}};
    firmware_ = std::make_unique<Firmware>(machine(), config);
    firmware_->cpu_set_memory_attributes = [](uint64_t base, uint64_t length, uint64_t attributes) {
      return SetMemoryAttributes(base, length, attributes);
    };
    InitializeServiceTables(firmware_->image_handle(), firmware_->system_table());
    GcdSyncPending = 1;
  }

  // The attribute the processor's type at address gives its descriptor, compared with the map.
  void CheckAddress(uint64_t address, const ResolvedType& resolved) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    if (firmware_->gcd().GetDescriptor(address, &d) != EFI_SUCCESS ||
        d.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      return;
    }
    uint64_t expected = d.Capabilities & AttributeFromMemoryType(resolved.type);
    EXPECT_EQ(d.Attributes & kCacheBits, expected)
        << std::hex << "at 0x" << address << " the processor uses "
        << MemoryTypeName(resolved.type);
  }

  void RunSeed(uint64_t seed) {
    std::mt19937_64 rng(seed);
    RandomState(rng);
    SCOPED_TRACE("seed " + std::to_string(seed));
    MtrrState state = ReadMtrrState(cpu());
    ASSERT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
    for (const TypedRange& range : ResolveMemoryMap(state)) {
      if (!range.resolved.defined) {
        continue;
      }
      CheckAddress(range.base, range.resolved);
      CheckAddress(range.base + range.length - 0x1000, range.resolved);
      if (HasFailure()) {
        return;
      }
    }
  }

  std::unique_ptr<Firmware> firmware_;
};

TEST_F(GcdRefreshModelTest, MapCarriesTheTypeTheProcessorUsesEverywhere) {
  if (const char* replay = std::getenv("GCD_MODEL_SEED")) {
    RunSeed(std::strtoull(replay, nullptr, 0));
    return;
  }
  for (uint64_t seed = 1; seed <= 300 && !HasFailure(); ++seed) {
    RunSeed(seed);
    if (HasFailure()) {
      ADD_FAILURE() << "failing seed " << seed << " (replay with GCD_MODEL_SEED=" << seed << ")";
    }
  }
}

// The two disagreements the random states found: a UC pair under a later WT pair, and fixed
// ranges that are disabled.
TEST_F(GcdRefreshModelTest, UcWinsOverALaterPairAndDisabledFixedRangesDoNotCount) {
  MtrrMachineShape shape;
  shape.default_type = kMtrrOn | kWb;
  PowerOn(shape);
  SetPair(0, 0x40000000, 0x10000000, kUc);
  SetPair(1, 0x40000000, 0x1000000, kWt);
  SetAllFixed(kUc);
  cpu().SetMsr(0x2FF, (1ull << 11) | kWb); // fixed ranges off
  Boot();
  ASSERT_EQ(RefreshGcdFromMtrrs(), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(firmware_->gcd().GetDescriptor(0x40000000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes & kCacheBits, EFI_MEMORY_UC);
  ASSERT_EQ(firmware_->gcd().GetDescriptor(0x20000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.Attributes & kCacheBits, EFI_MEMORY_WB);
}

} // namespace
} // namespace sim::testing
