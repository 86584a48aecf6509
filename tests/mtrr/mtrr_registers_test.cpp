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
  uint8_t processor_bits;
  bool address_size_leaf;
  int platform_bits;
  uint8_t request_bits; // the width requests are held to
};

class AddressMaskTest : public MtrrTest, public ::testing::WithParamInterface<WidthCase> {};

// The masks always cover the processor's whole width, whatever the platform record says: a 36-bit
// mask of an earlier phase on pair 0 is widened to it, an invalid pair 1 with stale bits is left
// alone. The platform's width only bounds the requests, and never beyond the processor's.
TEST_P(AddressMaskTest, MasksCoverTheProcessorsWidthAndThePlatformsBoundsRequests) {
  const WidthCase& c = GetParam();
  MtrrMachineShape shape;
  shape.address_bits = c.processor_bits;
  shape.address_size_leaf = c.address_size_leaf;
  PowerOn(shape, 0);
  const uint64_t earlier_mask = 0xF80000800; // 2 GiB, 36 bits
  cpu().SetMsr(0x201, earlier_mask);
  cpu().SetMsr(0x203, 0xF80000000);
  ClearLogs();
  PlatformCpuInfo.PhysicalAddressBits = static_cast<UINT8>(c.platform_bits);
  InitMtrrAddressMasks();
  const uint64_t processor_mask = (1ull << c.processor_bits) - 1;
  EXPECT_EQ(ValidBitsMask, processor_mask);
  EXPECT_EQ(ValidAddressMask, processor_mask & ~0xFFFull);
  EXPECT_EQ(RequestBitsMask, (1ull << c.request_bits) - 1);
  uint64_t high = processor_mask & ~0xFFFFFFFFFull;
  EXPECT_EQ(Msr(0x201), earlier_mask | high);
  EXPECT_EQ(Msr(0x203), 0xF80000000u);
  std::vector<uint32_t> written = WrittenMsrs();
  EXPECT_EQ(std::count(written.begin(), written.end(), 0x201u), high != 0 ? 1 : 0);
  EXPECT_EQ(std::count(written.begin(), written.end(), 0x203u), 0);
  // A pair programmed now covers its range once, not a copy every 2^platform_bits bytes.
  ProgramVariableMtrr(0x204, 0, 0x80000000, kWb);
  EXPECT_EQ(Msr(0x205), PairMask(0x80000000, c.processor_bits));
  for (unsigned bit = 32; bit < c.processor_bits; ++bit) {
    EXPECT_EQ(TypeAt((1ull << bit) + 0x1000), kUc) << bit;
  }
  // A request is held to the platform's width.
  uint64_t request_top = 1ull << c.request_bits;
  EXPECT_EQ(SetMemoryAttributes(request_top, 0x1000, EFI_MEMORY_UC), EFI_UNSUPPORTED);
  EXPECT_EQ(SetMemoryAttributes(request_top - 0x1000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, AddressMaskTest,
    ::testing::Values(WidthCase{39, true, 0, 39},   // no record: the processor's width
                      WidthCase{39, true, 31, 39},  // none a processor has
                      WidthCase{39, true, 32, 32},  // below the processor's
                      WidthCase{39, true, 36, 36},  // below it: no aliasing every 64 GiB
                      WidthCase{39, true, 39, 39},  // equal
                      WidthCase{39, true, 46, 39},  // above it
                      WidthCase{52, true, 46, 46},  // below a wide processor's
                      WidthCase{52, true, 52, 52},  // the widest
                      WidthCase{52, true, 200, 52}, // beyond what any processor has
                      WidthCase{36, false, 0, 36},  // no address-size leaf: 36 bits
                      WidthCase{36, false, 32, 32}, WidthCase{36, false, 40, 36},
                      WidthCase{36, false, 255, 36}));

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
