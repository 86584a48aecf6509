// SetMemoryAttributes called directly as the BSP: the argument checks, the fixed ranges, the
// variable pairs in their two forms, the merge with the pairs in place, and the failures with the
// effects they leave behind.
#include <algorithm>
#include <set>
#include <tuple>

#include "driver/mtrr/memory_attributes.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

constexpr uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20;

struct Pair {
  uint64_t base, length, type;
  bool operator<(const Pair& o) const {
    return std::tie(base, length, type) < std::tie(o.base, o.length, o.type);
  }
  bool operator==(const Pair& o) const = default;
};

class SetMemoryAttributesTest : public MtrrTest {
protected:
  std::set<Pair> ValidPairs() {
    std::set<Pair> pairs;
    MtrrState state = ReadMtrrState(cpu());
    for (const VariableMtrr& pair : state.variable) {
      uint64_t base = 0, length = 0;
      if ((pair.mask & kMtrrMaskValid) != 0) {
        EXPECT_TRUE(VariableMtrrBlock(state, pair, &base, &length));
        EXPECT_EQ(pair.base & 0xFF8 & ~0xFFull, 0u);
        EXPECT_EQ(base % length, 0u) << "pair not aligned on its size";
        pairs.insert({base, length, pair.base & 0xFF});
      }
    }
    return pairs;
  }
  bool NoVariableWrite() {
    for (uint32_t index : WrittenMsrs()) {
      if (index >= 0x200 && index < 0x220) {
        return false;
      }
    }
    return true;
  }
};

struct RequestCase {
  const char* name;
  std::vector<Pair> before;
  uint64_t base, length, attributes;
  EFI_STATUS status;
  std::vector<Pair> after;
};

class SetMemoryAttributesCases : public SetMemoryAttributesTest,
                                 public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SetMemoryAttributesCases, LeavesTheseVariablePairs) {
  const RequestCase& c = GetParam();
  PowerOn();
  for (size_t n = 0; n < c.before.size(); ++n) {
    SetPair(static_cast<uint32_t>(n), c.before[n].base, c.before[n].length, c.before[n].type);
  }
  EXPECT_EQ(SetMemoryAttributes(c.base, c.length, c.attributes), c.status);
  EXPECT_EQ(ValidPairs(), std::set<Pair>(c.after.begin(), c.after.end()));
}

const Pair kRamWb{0, 2 * kGiB, kWb};

INSTANTIATE_TEST_SUITE_P(
    Requests, SetMemoryAttributesCases,
    ::testing::Values(RequestCase{"FromOneMiBIsLaidFromZero",
                                  {},
                                  kMiB,
                                  2 * kGiB - kMiB,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {{0, 2 * kGiB, kWb}}},
                      RequestCase{"ThreeSetBitsAgainstTwoTakesTheAdditiveForm",
                                  {},
                                  2 * kGiB,
                                  0x60000000,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {{2 * kGiB, kGiB, kWb}, {3 * kGiB, kGiB / 2, kWb}}},
                      RequestCase{"RoundedUpFormOverUncachedMemory",
                                  {},
                                  0,
                                  0x70000000,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {{0, 2 * kGiB, kWb}, {0x70000000, 0x10000000, kUc}}},
                      RequestCase{"InsideAPairOfTheSameTypeWritesNothing",
                                  {kRamWb},
                                  kGiB,
                                  kGiB / 4,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {kRamWb}},
                      RequestCase{"WcPartlyOverWbIsDenied",
                                  {kRamWb},
                                  kGiB,
                                  kGiB + kGiB / 2,
                                  EFI_MEMORY_WC,
                                  EFI_ACCESS_DENIED,
                                  {kRamWb}},
                      RequestCase{"UcPartlyOverWbAddsPairsAndKeepsTheWbPair",
                                  {kRamWb},
                                  kGiB,
                                  kGiB + kGiB / 2,
                                  EFI_MEMORY_UC,
                                  EFI_SUCCESS,
                                  {kRamWb, {kGiB, kGiB, kUc}, {2 * kGiB, kGiB / 2, kUc}}},
                      RequestCase{"UcHoleInsideAWbPairGivenBackToWbIsRemoved",
                                  {kRamWb, {kGiB, kGiB / 4, kUc}},
                                  kGiB,
                                  kGiB / 4,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {kRamWb}},
                      // The seventh pair is not recorded and stays: without the UC pair over
                      // it, it would overlap the WB pair with an undefined outcome.
                      RequestCase{"UcHoleOverAnUnrecordedWcPairStays",
                                  {kRamWb,
                                   {kGiB, kGiB / 4, kUc},
                                   {16 * kGiB, kGiB, kWb},
                                   {18 * kGiB, kGiB, kWb},
                                   {20 * kGiB, kGiB, kWb},
                                   {22 * kGiB, kGiB, kWb},
                                   {kGiB, kMiB, kWc}},
                                  kGiB,
                                  kGiB / 4,
                                  EFI_MEMORY_WB,
                                  EFI_ACCESS_DENIED,
                                  {kRamWb,
                                   {kGiB, kGiB / 4, kUc},
                                   {16 * kGiB, kGiB, kWb},
                                   {18 * kGiB, kGiB, kWb},
                                   {20 * kGiB, kGiB, kWb},
                                   {22 * kGiB, kGiB, kWb},
                                   {kGiB, kMiB, kWc}}},
                      // Partial overlaps where the pair's type would win: a success would leave
                      // part of the range with the pair's type, so they are refused unchanged.
                      RequestCase{"WbPartlyOverAUcPairIsDenied",
                                  {kRamWb, {0x70000000, 256 * kMiB, kUc}},
                                  0x70000000,
                                  128 * kMiB,
                                  EFI_MEMORY_WB,
                                  EFI_ACCESS_DENIED,
                                  {kRamWb, {0x70000000, 256 * kMiB, kUc}}},
                      RequestCase{"WbPartlyOverAWtPairIsDenied",
                                  {{2 * kGiB, 2 * kGiB, kWt}},
                                  0,
                                  3 * kGiB,
                                  EFI_MEMORY_WB,
                                  EFI_ACCESS_DENIED,
                                  {{2 * kGiB, 2 * kGiB, kWt}}},
                      RequestCase{"WtPartlyOverAUcPairIsDenied",
                                  {{2 * kGiB, 2 * kGiB, kUc}},
                                  0,
                                  3 * kGiB,
                                  EFI_MEMORY_WT,
                                  EFI_ACCESS_DENIED,
                                  {{2 * kGiB, 2 * kGiB, kUc}}},
                      RequestCase{
                          "WtPartlyOverAWbPairWinsTheOverlap",
                          {{2 * kGiB, 2 * kGiB, kWb}},
                          0,
                          3 * kGiB,
                          EFI_MEMORY_WT,
                          EFI_SUCCESS,
                          {{2 * kGiB, 2 * kGiB, kWb}, {0, 2 * kGiB, kWt}, {2 * kGiB, kGiB, kWt}}},
                      // A WB pair wholly covering the request, and a UC pair partly over it.
                      RequestCase{"InsideAWbPairButPartlyOverAUcPairIsDenied",
                                  {kRamWb, {kGiB, kGiB / 2, kUc}},
                                  kGiB,
                                  kGiB / 4,
                                  EFI_MEMORY_WB,
                                  EFI_ACCESS_DENIED,
                                  {kRamWb, {kGiB, kGiB / 2, kUc}}},
                      // Requests of the type the range has already: nothing to write, no pair used.
                      RequestCase{"UcOverUcPairsAndTheUcDefaultWritesNothing",
                                  {{4 * kGiB, kGiB, kUc}},
                                  4 * kGiB,
                                  2 * kGiB,
                                  EFI_MEMORY_UC,
                                  EFI_SUCCESS,
                                  {{4 * kGiB, kGiB, kUc}}},
                      RequestCase{"WbOverTwoAdjacentWbPairsWritesNothing",
                                  {{0, kGiB, kWb}, {kGiB, kGiB, kWb}},
                                  kGiB / 2,
                                  3 * kGiB / 4,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {{0, kGiB, kWb}, {kGiB, kGiB, kWb}}},
                      RequestCase{"WbOverAWholeUcPairRemovesIt",
                                  {{kGiB, kGiB / 2, kUc}},
                                  kGiB,
                                  kGiB,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {{kGiB, kGiB, kWb}}},
                      RequestCase{"SameTypeOverlapWidensToTheUnion",
                                  {{2 * kGiB, 2 * kGiB, kWb}},
                                  0,
                                  3 * kGiB,
                                  EFI_MEMORY_WB,
                                  EFI_SUCCESS,
                                  {{0, 4 * kGiB, kWb}}},
                      RequestCase{"BaseNotAMultipleOfTheLargestBlock",
                                  {},
                                  kGiB,
                                  2 * kGiB,
                                  EFI_MEMORY_WB,
                                  EFI_UNSUPPORTED,
                                  {}},
                      RequestCase{"AllSixPairsInUse",
                                  {{4 * kGiB, kGiB, kWb},
                                   {5 * kGiB, kGiB, kWb},
                                   {6 * kGiB, kGiB, kWb},
                                   {7 * kGiB, kGiB, kWb},
                                   {8 * kGiB, kGiB, kWb},
                                   {9 * kGiB, kGiB, kWb}},
                                  0,
                                  kGiB,
                                  EFI_MEMORY_WB,
                                  EFI_OUT_OF_RESOURCES,
                                  {{4 * kGiB, kGiB, kWb},
                                   {5 * kGiB, kGiB, kWb},
                                   {6 * kGiB, kGiB, kWb},
                                   {7 * kGiB, kGiB, kWb},
                                   {8 * kGiB, kGiB, kWb},
                                   {9 * kGiB, kGiB, kWb}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadArgument {
  uint64_t base, length, attributes;
  EFI_STATUS status;
};

TEST_F(SetMemoryAttributesTest, BadArgumentsWriteNothing) {
  PowerOn();
  const BadArgument cases[] = {
      {0, 0, EFI_MEMORY_WB, EFI_INVALID_PARAMETER},
      {0x1001, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {0x100000, 0x1800, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {1ull << 39, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {0, 1ull << 40, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {0x100000, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_UC, EFI_UNSUPPORTED},
      {0x100000, 0x1000, EFI_MEMORY_UCE, EFI_UNSUPPORTED},
      {0x100000, 0x1000, 0, EFI_UNSUPPORTED},
      {0x100000, 0x1000, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB, EFI_UNSUPPORTED},
  };
  for (const BadArgument& c : cases) {
    EXPECT_EQ(SetMemoryAttributes(c.base, c.length, c.attributes), c.status)
        << std::hex << c.base << " " << c.length << " " << c.attributes;
  }
  EXPECT_TRUE(cpu().msr_writes.empty());
}

// Inside the first 64 KiB sub-range: only the bracket touches the default-type register.
TEST_F(SetMemoryAttributesTest, RangeInsideAFixedSubRangeWritesNoRangeRegister) {
  PowerOn();
  uint64_t before = Msr(0x2FF);
  EXPECT_EQ(SetMemoryAttributes(0x1000, 0x1000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  for (uint32_t index : WrittenMsrs()) {
    EXPECT_EQ(index, 0x2FFu);
  }
  EXPECT_EQ(Msr(0x2FF), before);
}

TEST_F(SetMemoryAttributesTest, LegacyVideoHoleBecomesUncachedInOneFixedRegister) {
  PowerOn();
  SetAllFixed(kWb);
  ClearLogs();
  EXPECT_EQ(SetMemoryAttributes(0xA0000, 0x20000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(Msr(0x259), 0u);
  EXPECT_EQ(Msr(0x258), 0x0606060606060606u);
  EXPECT_TRUE(NoVariableWrite());
}

TEST_F(SetMemoryAttributesTest, FirstTwoGiBWriteBackFillsEveryFixedByteAndOnePair) {
  PowerOn();
  EXPECT_EQ(SetMemoryAttributes(0, 2 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS);
  for (const FixedMtrrRange& range : kFixedMtrrRanges) {
    EXPECT_EQ(Msr(range.msr), 0x0606060606060606u) << std::hex << range.msr;
  }
  EXPECT_EQ(ValidPairs(), (std::set<Pair>{{0, 2 * kGiB, kWb}}));
  EXPECT_EQ(TypeAt(2 * kGiB - 0x1000), kWb);
  EXPECT_EQ(TypeAt(2 * kGiB), kUc);
}

// One fixed register per round: a range ending inside a sub-range of a later register keeps the
// rounds already done and writes no pair.
TEST_F(SetMemoryAttributesTest, FixedRangeEndingInsideASubRangeKeepsEarlierRounds) {
  PowerOn();
  SetAllFixed(kUc);
  EXPECT_EQ(SetMemoryAttributes(0x80000, 0x20800 + 0x800, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(Msr(0x258), 0x0606060606060606u);
  EXPECT_EQ(Msr(0x259), 0u);
}

TEST_F(SetMemoryAttributesTest, FixedRegisterKeepsItsOtherSubRangesAndDropsReservedTypes) {
  PowerOn();
  cpu().SetMsr(0x268, 0x0702050403020100ull);
  EXPECT_EQ(SetMemoryAttributes(0xC2000, 0x2000, EFI_MEMORY_WP), EFI_SUCCESS);
  EXPECT_EQ(Msr(0x268), 0x0000050405050100ull);
}

// The variable part refused after the fixed registers were written: those stay written.
TEST_F(SetMemoryAttributesTest, DeniedVariablePartKeepsTheFixedChanges) {
  PowerOn();
  SetAllFixed(kUc);
  SetPair(0, 2 * kGiB, 2 * kGiB, kWb);
  EXPECT_EQ(SetMemoryAttributes(0xF0000, 0x10000 + 3 * kGiB - kMiB, EFI_MEMORY_WC),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Msr(0x26E), 0x0101010101010101u);
  EXPECT_EQ(Msr(0x26F), 0x0101010101010101u);
  EXPECT_EQ(Msr(0x26D), 0u);
  EXPECT_EQ(ValidPairs(), (std::set<Pair>{{2 * kGiB, 2 * kGiB, kWb}}));
}

TEST_F(SetMemoryAttributesTest, BeforeTheGcdRefreshNothingIsWritten) {
  PowerOn();
  GcdSyncPending = 1;
  EXPECT_EQ(SetMemoryAttributes(0, 2 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(SetMemoryAttributes(0, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(cpu().msr_writes.empty());
}

// Faults of the algorithm as written, mended here.

// The rounded-up form would make [Base + Length, Base + R) UC; over memory of another type that
// changes memory outside the request, so the additive form is used instead.
TEST_F(SetMemoryAttributesTest, RoundedUpTailOverMemoryOfAnotherTypeFallsBackToAdditive) {
  PowerOn();
  SetPair(0, 1920 * kMiB, 128 * kMiB, kWb); // [1920 MiB, 2 GiB) lies in the tail
  EXPECT_EQ(SetMemoryAttributes(kGiB, 896 * kMiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(1920 * kMiB), kWb);
  EXPECT_EQ(TypeAt(kGiB), kWb);
  EXPECT_EQ(TypeAt(1920 * kMiB - 0x1000), kWb);
  EXPECT_EQ(ValidPairs(), (std::set<Pair>{{1920 * kMiB, 128 * kMiB, kWb},
                                          {kGiB, 512 * kMiB, kWb},
                                          {1536 * kMiB, 256 * kMiB, kWb},
                                          {1792 * kMiB, 128 * kMiB, kWb}}));
}

TEST_F(SetMemoryAttributesTest, RoundedUpTailWithADefaultTypeOtherThanUcFallsBackToAdditive) {
  PowerOn();
  cpu().SetMsr(0x2FF, kMtrrOn | kWt);
  EXPECT_EQ(SetMemoryAttributes(0, 0x70000000, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(0x70000000), kWt);
  EXPECT_EQ(TypeAt(0x6FFFF000), kWb);
}

// "A UC range that overlaps no pair is left to the default type" holds only when that is UC.
TEST_F(SetMemoryAttributesTest, UcRequestWithAnotherDefaultTypeProgramsAPair) {
  PowerOn();
  cpu().SetMsr(0x2FF, kMtrrOn | kWb);
  EXPECT_EQ(SetMemoryAttributes(4 * kGiB, kGiB, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(4 * kGiB), kUc);
  EXPECT_EQ(ValidPairs(), (std::set<Pair>{{4 * kGiB, kGiB, kUc}}));
}

// A request that cannot be programmed leaves the pairs it would have merged with in place: removing
// them would change the type of memory outside the request.
TEST_F(SetMemoryAttributesTest, RefusedRequestLeavesThePairsItWouldHaveMerged) {
  PowerOn();
  const std::vector<Pair> before = {{2 * kGiB, 2 * kGiB, kWb}, {16 * kGiB, kGiB, kWt},
                                    {18 * kGiB, kGiB, kWt},    {20 * kGiB, kGiB, kWt},
                                    {22 * kGiB, kGiB, kWt},    {24 * kGiB, kGiB, kWt}};
  for (size_t n = 0; n < before.size(); ++n) {
    SetPair(static_cast<uint32_t>(n), before[n].base, before[n].length, before[n].type);
  }
  // Widened to [1 GiB, 4 GiB): two pairs where removing the WB pair frees only one.
  EXPECT_EQ(SetMemoryAttributes(kGiB, kGiB + kGiB / 2, EFI_MEMORY_WB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ValidPairs(), std::set<Pair>(before.begin(), before.end()));
  EXPECT_EQ(TypeAt(3 * kGiB + kGiB / 2), kWb);
}

// Widening over a WB pair brings a UC pair inside it into the request without the caller asking
// for that range; the UC pair stays, so its range stays UC.
TEST_F(SetMemoryAttributesTest, WidenedRequestKeepsAPairOfAnotherTypeOutsideTheOriginalRange) {
  PowerOn();
  SetPair(0, 2 * kGiB, 2 * kGiB, kWb);
  SetPair(1, 3 * kGiB + kGiB / 2, kGiB / 4, kUc);
  EXPECT_EQ(SetMemoryAttributes(0, 3 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(3 * kGiB + kGiB / 2), kUc);
  EXPECT_EQ(TypeAt(0), kWb);
  EXPECT_EQ(TypeAt(4 * kGiB - 0x1000), kWb);
}

// A range running past the address width would be masked into low memory.
TEST_F(SetMemoryAttributesTest, RangeRunningPastTheAddressWidthIsUnsupported) {
  PowerOn();
  uint64_t top = 1ull << 39;
  EXPECT_EQ(SetMemoryAttributes(top / 2, top / 2 + top / 4, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_EQ(SetMemoryAttributes(top - 0x1000, 0x2000, EFI_MEMORY_WB), EFI_UNSUPPORTED);
  EXPECT_TRUE(cpu().msr_writes.empty());
  EXPECT_EQ(SetMemoryAttributes(top / 2, top / 2, EFI_MEMORY_WB), EFI_SUCCESS);
}

// Seven valid pairs: the seventh is not in the shadow, yet it stays in the processor. A request
// that would overlap it with an undefined outcome is refused; a UC request over it gets a pair.
TEST_F(SetMemoryAttributesTest, PairBeyondTheSixRecordedIsNotOverlaidWithAnUndefinedOutcome) {
  PowerOn();
  for (uint32_t n = 0; n < 6; ++n) {
    SetPair(n, kGiB / 2 * n, kGiB / 2, kWb); // [0, 3 GiB) WB in six pairs
  }
  SetPair(6, 3 * kGiB, kMiB, kWp);
  EXPECT_EQ(SetMemoryAttributes(0, 4 * kGiB, EFI_MEMORY_WB), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Resolve(3 * kGiB).defined);
  EXPECT_EQ(TypeAt(2 * kGiB), kWb);
  // Under an unrecorded WB pair a UC range is not UC by default: it needs a pair, and there is
  // none left, so the call does not report success.
  SetPair(6, 8 * kGiB, kMiB, kWb);
  EXPECT_EQ(SetMemoryAttributes(8 * kGiB, kGiB, EFI_MEMORY_UC), EFI_OUT_OF_RESOURCES);
}

// Each row is one request on a fresh processor with caching on: the whole request takes one
// cache-disable bracket with one WBINVD, every MSR write lies inside it, and fixed-range registers
// that keep their value are not written.
struct BracketCase {
  const char* name;
  bool fixed_wb_already;
  uint64_t base, length;
  size_t msr_writes;
};

TEST_F(SetMemoryAttributesTest, EveryRequestIsProgrammedInsideOneBracket) {
  const BracketCase cases[] = {
      {"fixed ranges and one pair", false, 0, 2 * kGiB, 2 + 11 + 2},
      {"fixed ranges WB already", true, 0, 2 * kGiB, 2 + 2},
      {"rounded-up form", false, 0, 0x70000000, 2 + 11 + 4},
      {"one fixed register", true, 0xA0000, 0x20000, 2 + 1},
  };
  for (const BracketCase& c : cases) {
    SCOPED_TRACE(c.name);
    PowerOn();
    if (c.fixed_wb_already) {
      SetAllFixed(kWb);
    }
    cpu().cr0 = 0x80000011;
    ClearLogs();
    uint64_t attributes = c.base == 0xA0000 ? EFI_MEMORY_UC : EFI_MEMORY_WB;
    EXPECT_EQ(SetMemoryAttributes(c.base, c.length, attributes), EFI_SUCCESS);
    EXPECT_EQ(cpu().wbinvd_count, 1u);
    EXPECT_EQ(cpu().msr_writes.size(), c.msr_writes);
    const std::vector<std::string>& trace = cpu().instruction_trace;
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "mov cr0"), 2);
    EXPECT_EQ(trace.front(), "mov cr0");
    EXPECT_EQ(trace.back(), "mov cr0");
    EXPECT_EQ(cpu().cr0, 0x80000011u);
  }
}

// A WB request for exactly the range of a WB pair with a UC hole inside it: the hole's pair goes,
// and the WB pair stays as it is instead of being cleared and written again.
TEST_F(SetMemoryAttributesTest, PairOfTheRequestsTypeHoldingItIsNotWrittenAgain) {
  PowerOn();
  SetPair(0, 0, 2 * kGiB, kWb);
  SetPair(1, kGiB, kGiB / 4, kUc);
  ClearLogs();
  EXPECT_EQ(SetMemoryAttributes(kMiB, 2 * kGiB - kMiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(WrittenMsrs(), (std::vector<uint32_t>{0x2FF, 0x202, 0x203, 0x2FF}));
  EXPECT_EQ(ValidPairs(), (std::set<Pair>{{0, 2 * kGiB, kWb}}));
}

// The layout an earlier phase often leaves (QEMU's firmware leaves exactly this): default WB and a
// UC pair over the hole below 4 GiB. The DXE core's WB request over the RAM above 1 MiB and a UC
// request inside the hole need nothing; a WB request partly over the hole is refused.
TEST_F(SetMemoryAttributesTest, DefaultWriteBackWithAUcHoleNeedsNoPairForRam) {
  MtrrMachineShape shape;
  shape.default_type = kMtrrOn | kWb;
  PowerOn(shape);
  SetAllFixed(kWb);
  SetPair(0, 2 * kGiB, 2 * kGiB, kUc);
  for (uint32_t n = 1; n < 6; ++n) {
    SetPair(n, 16 * kGiB * n, kGiB, kUc); // every managed pair in use
  }
  ClearLogs();
  EXPECT_EQ(SetMemoryAttributes(kMiB, 2 * kGiB - kMiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(SetMemoryAttributes(4 * kGiB, 4 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(SetMemoryAttributes(0xFEC00000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(SetMemoryAttributes(0, 2 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS); // fixed ranges WB too
  EXPECT_TRUE(cpu().msr_writes.empty());
  EXPECT_EQ(SetMemoryAttributes(0x70000000, 0x18000000, EFI_MEMORY_WB), EFI_ACCESS_DENIED);
  EXPECT_TRUE(cpu().msr_writes.empty());
  EXPECT_EQ(TypeAt(2 * kGiB), kUc);
}

// With the MTRRs or the fixed ranges disabled, a request that changes no register still turns
// them on (the bracket does), or its range would not have the requested type.
TEST_F(SetMemoryAttributesTest, RequestNeedingNoRegisterStillEnablesDisabledMtrrs) {
  for (uint64_t enables : {0ull, 1ull << 10, 1ull << 11}) {
    MtrrMachineShape shape;
    shape.default_type = enables | kWb;
    PowerOn(shape);
    SetAllFixed(kWb);
    ClearLogs();
    EXPECT_EQ(SetMemoryAttributes(0, 2 * kGiB, EFI_MEMORY_WB), EFI_SUCCESS);
    EXPECT_EQ(Msr(0x2FF), kMtrrOn | kWb) << enables;
    EXPECT_EQ(TypeAt(0x1000), kWb) << enables;
    EXPECT_EQ(TypeAt(kGiB), kWb) << enables;
  }
}

// A pair beyond the eighth, which the driver never writes, still gives its range its type.
TEST_F(SetMemoryAttributesTest, PairsBeyondTheEighthAreHonoured) {
  MtrrMachineShape shape;
  shape.vcnt = {10};
  PowerOn(shape);
  SetPair(0, 0, 2 * kGiB, kWb);
  SetPair(9, kGiB, kMiB, kUc);
  ClearLogs();
  EXPECT_EQ(SetMemoryAttributes(kGiB, kGiB / 2, EFI_MEMORY_WB), EFI_ACCESS_DENIED);
  EXPECT_TRUE(cpu().msr_writes.empty());
  EXPECT_EQ(SetMemoryAttributes(kGiB, kGiB / 2, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(kGiB + kGiB / 4), kUc);
}

// A processor with fewer pairs than six: the search finds none and nothing is written beyond them.
TEST_F(SetMemoryAttributesTest, NoFreePairAmongFewPairsIsOutOfResources) {
  MtrrMachineShape shape;
  shape.vcnt = {2};
  PowerOn(shape);
  SetPair(0, 0, 2 * kGiB, kWb);
  SetPair(1, 4 * kGiB, kGiB, kWb);
  ClearLogs();
  EXPECT_EQ(SetMemoryAttributes(8 * kGiB, kGiB, EFI_MEMORY_WB), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(NoVariableWrite());
}

} // namespace
} // namespace sim::testing
