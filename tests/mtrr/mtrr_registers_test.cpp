// The MTRR register model: address masks from the platform's width, the bracket around MTRR
// writes, one pair programmed, cleared and read back, the shadow's limit of six pairs, and the
// free-pair search.
#include "driver/arch/primitives.h"
#include "driver/mtrr/memory_attributes.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

constexpr uint64_t kCr0Cd = 1ull << 30, kCr0Nw = 1ull << 29;

struct WidthCase {
  int platform_bits;
  uint64_t valid_bits_mask;
  bool widens; // valid masks gain the bits from 36 up to the width
};

class AddressMaskTest : public MtrrTest, public ::testing::WithParamInterface<WidthCase> {};

// A 36-bit mask of an earlier phase on pair 0, an invalid pair 1 with stale bits.
TEST_P(AddressMaskTest, MasksFollowTheWidthAndOnlyValidPairsAreWidened) {
  const WidthCase& c = GetParam();
  MtrrMachineShape shape;
  shape.address_bits = 52; // the processor accepts every width the driver may use
  PowerOn(shape, 0);
  const uint64_t earlier_mask = 0xF80000800; // 2 GiB, 36 bits
  cpu().SetMsr(0x201, earlier_mask);
  cpu().SetMsr(0x203, 0xF80000000);
  ClearLogs();
  PlatformCpuInfo.PhysicalAddressBits = static_cast<UINT8>(c.platform_bits);
  InitMtrrAddressMasks();
  EXPECT_EQ(ValidBitsMask, c.valid_bits_mask);
  EXPECT_EQ(ValidAddressMask, c.valid_bits_mask & ~0xFFFull);
  uint64_t high = c.valid_bits_mask & ~0xFFFFFFFFFull;
  EXPECT_EQ(Msr(0x201), earlier_mask | high);
  EXPECT_EQ(Msr(0x203), 0xF80000000u);
  if (!c.widens) {
    EXPECT_TRUE(cpu().msr_writes.empty());
    EXPECT_TRUE(cpu().register_writes.empty());
  } else {
    std::vector<uint32_t> written = WrittenMsrs();
    EXPECT_EQ(std::count(written.begin(), written.end(), 0x201u), 1);
    EXPECT_EQ(std::count(written.begin(), written.end(), 0x203u), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, AddressMaskTest,
    ::testing::Values(WidthCase{0, (1ull << 36) - 1, false}, // no record: the narrowest width
                      WidthCase{31, (1ull << 36) - 1, false}, WidthCase{32, 0xFFFFFFFF, false},
                      WidthCase{36, (1ull << 36) - 1, false}, WidthCase{39, (1ull << 39) - 1, true},
                      WidthCase{52, (1ull << 52) - 1, true},
                      WidthCase{64, (1ull << 52) - 1, true}, // beyond what a processor has
                      WidthCase{200, (1ull << 52) - 1, true}));

TEST_F(MtrrTest, BracketTurnsCachingAndMtrrsOffAndBackOn) {
  PowerOn();
  cpu().cr0 = 0x80000011; // caching on
  cpu().SetMsr(0x2FF, kMtrrOn | kWb);
  ClearLogs();
  PreMtrrChange();
  EXPECT_EQ(cpu().cr0, 0x80000011 | kCr0Cd | kCr0Nw);
  EXPECT_EQ(Msr(0x2FF), kWb);
  EXPECT_EQ(cpu().instruction_trace, (std::vector<std::string>{"mov cr0", "wbinvd", "wrmsr"}));
  ClearLogs();
  PostMtrrChange();
  EXPECT_EQ(cpu().cr0, 0x80000011u);
  EXPECT_EQ(Msr(0x2FF), kMtrrOn | kWb);
  EXPECT_EQ(cpu().instruction_trace, (std::vector<std::string>{"wrmsr", "invd", "mov cr0"}));
  ASSERT_EQ(cpu().register_writes.size(), 1u); // both bits cleared in one write
}

TEST_F(MtrrTest, BracketWithCachingAlreadyOffFlushesNothingAndStillEndsWithCachingOn) {
  for (uint64_t already : {kCr0Cd, kCr0Nw}) {
    PowerOn();
    cpu().cr0 = 0x80000011 | already;
    cpu().SetMsr(0x2FF, kWb); // MTRRs off before: Post turns them on anyway
    ClearLogs();
    PreMtrrChange();
    EXPECT_EQ(cpu().wbinvd_count, 0u);
    EXPECT_TRUE(cpu().register_writes.empty());
    PostMtrrChange();
    EXPECT_EQ(cpu().cr0, 0x80000011u);
    EXPECT_EQ(Msr(0x2FF), kMtrrOn | kWb);
  }
}

TEST_F(MtrrTest, ProgrammedPairReadsBackThroughTheShadowForEveryWidth) {
  for (uint8_t bits : {32, 36, 39, 46, 52}) {
    MtrrMachineShape shape;
    shape.address_bits = bits;
    PowerOn(shape);
    ProgramVariableMtrr(0x204, 0x80000000, 0x40000000, kWb);
    EXPECT_EQ(Msr(0x204), 0x80000006u) << int(bits);
    EXPECT_EQ(Msr(0x205), PairMask(0x40000000, bits)) << int(bits);
    EXPECT_EQ(RefreshVariableMtrrShadow(), EFI_SUCCESS);
    ASSERT_EQ(UsedVariableMtrrCount, 1u);
    EXPECT_EQ(VariableMtrrShadow[0].BaseAddress, 0x80000000u) << int(bits);
    EXPECT_EQ(VariableMtrrShadow[0].Length, 0x40000000u) << int(bits);
    EXPECT_EQ(VariableMtrrShadow[0].Type, kWb);
    EXPECT_EQ(VariableMtrrShadow[0].Msr, 0x204u);
    EXPECT_EQ(TypeAt(0x80000000), kWb);
    EXPECT_EQ(TypeAt(0xC0000000), kUc);
  }
}

TEST_F(MtrrTest, ShadowRecordsTheSixLowestValidPairsInPairOrder) {
  PowerOn();
  for (uint32_t pair = 0; pair < 8; ++pair) {
    if (pair != 2) { // seven valid pairs with a gap
      SetPair(pair, 0x10000000ull * pair, 0x10000000, kWb);
    }
  }
  cpu().SetMsr(0x2FF, kMtrrOn | kWt);
  RefreshVariableMtrrShadow();
  EXPECT_EQ(UsedVariableMtrrCount, 6u);
  EXPECT_EQ(DefaultMemoryType, kWt);
  const uint32_t expected_msrs[] = {0x200, 0x202, 0x206, 0x208, 0x20A, 0x20C};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(VariableMtrrShadow[i].Valid);
    EXPECT_EQ(VariableMtrrShadow[i].Msr, expected_msrs[i]);
    EXPECT_EQ(VariableMtrrShadow[i].BaseAddress, 0x10000000ull * ((expected_msrs[i] - 0x200) / 2));
  }
}

// An earlier phase may leave address bits below the mask in a base register; the processor ignores
// them, and so do the shadow and the search for pairs it does not record.
TEST_F(MtrrTest, BaseBitsBelowTheMaskAreIgnoredLikeTheProcessorDoes) {
  PowerOn();
  SetPair(0, 0x80001000, 0x40000000, kWb);
  for (uint32_t pair = 1; pair < 7; ++pair) {
    SetPair(pair, 0x100000000ull * pair + 0x7000, 0x10000000, kWt);
  }
  RefreshVariableMtrrShadow();
  EXPECT_EQ(VariableMtrrShadow[0].BaseAddress, 0x80000000u);
  EXPECT_EQ(VariableMtrrShadow[0].Length, 0x40000000u);
  EXPECT_EQ(TypeAt(0x80000000), kWb);
  // Pair 6 is not recorded: it covers [24 GiB, 24 GiB + 256 MiB) and nothing above it.
  EXPECT_EQ(UnrecordedPairTypesOver(0x600000000, 0x600000000), 1u << kWt);
  EXPECT_EQ(UnrecordedPairTypesOver(0x610000000, 0x610006FFF), 0u);
}

TEST_F(MtrrTest, ClearingAPairInvalidatesItsEntryAndRegisters) {
  PowerOn();
  SetPair(0, 0, 0x80000000, kWb);
  SetPair(1, 0x70000000, 0x10000000, kUc);
  RefreshVariableMtrrShadow();
  ClearVariableMtrr(0x202, 1);
  EXPECT_FALSE(VariableMtrrShadow[1].Valid);
  EXPECT_TRUE(VariableMtrrShadow[0].Valid);
  EXPECT_EQ(UsedVariableMtrrCount, 1u);
  EXPECT_EQ(Msr(0x202), 0u);
  EXPECT_EQ(Msr(0x203), 0u);
  EXPECT_EQ(TypeAt(0x70000000), kWb);
}

TEST_F(MtrrTest, FreePairSearchReadsTheRegistersFromTheGivenPair) {
  PowerOn();
  SetPair(0, 0, 0x1000, kWb);
  SetPair(2, 0x2000, 0x1000, kWb);
  RefreshVariableMtrrShadow();
  SetPair(1, 0x1000, 0x1000, kWb); // after the refresh: the search must not trust the shadow
  UINT32 pair = 99;
  ASSERT_TRUE(FindFreeVariableMtrr(0, &pair));
  EXPECT_EQ(pair, 3u);
  ASSERT_TRUE(FindFreeVariableMtrr(5, &pair));
  EXPECT_EQ(pair, 5u);
  for (uint32_t n = 3; n < 8; ++n) {
    SetPair(n, 0x1000ull * n, 0x1000, kWb);
  }
  EXPECT_FALSE(FindFreeVariableMtrr(0, &pair));
}

// A processor reporting ten pairs: the driver keeps to the eight the save record holds.
TEST_F(MtrrTest, PairsBeyondTheEighthAreNeitherSearchedNorWidened) {
  MtrrMachineShape shape;
  shape.vcnt = {10};
  PowerOn(shape, 36);
  for (uint32_t n = 0; n < 8; ++n) {
    SetPair(n, 0x1000ull * n, 0x1000, kWb);
  }
  cpu().SetMsr(0x211, 0xFFF000800);
  EXPECT_EQ(VariableMtrrCount(), 8u);
  UINT32 pair = 99;
  EXPECT_FALSE(FindFreeVariableMtrr(0, &pair));
  PlatformCpuInfo.PhysicalAddressBits = 39;
  ClearLogs();
  InitMtrrAddressMasks();
  for (uint32_t index : WrittenMsrs()) {
    EXPECT_TRUE(index < 0x210 || index > 0x2DF) << std::hex << index;
  }
  EXPECT_EQ(Msr(0x211), 0xFFF000800u);
}

} // namespace
} // namespace sim::testing
