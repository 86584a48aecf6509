// The simulator's effective-type resolver and the MTRR writes the simulated processor refuses.
#include "driver/arch/primitives.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

// Builds the resolver's input by hand, with no machine behind it. Pairs land in the order given,
// starting at pair 0, and each base must be 4 KiB aligned so that OR-ing the type into its low
// bits changes no address bit. The width passed to PairMask has to equal address_bits, or the
// masks would not cover the address range the state claims.
MtrrState StateWith(uint64_t default_type,
                    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> pairs,
                    uint64_t fixed_type = kWb) {
  MtrrState state;
  state.address_bits = 39;
  state.default_type = default_type;
  // The multiplication copies the type into all eight bytes of a register: 6 becomes
  // 0x0606060606060606.
  state.fixed.fill(fixed_type * 0x0101010101010101ull);
  for (const auto& [base, length, type] : pairs) {
    state.variable.push_back({base | type, PairMask(length, 39)});
  }
  // The added pairs are zero, so their valid bit (bit 11 of the mask) is clear and they match no
  // address. A list of more than eight pairs would be cut here.
  state.variable.resize(8);
  return state;
}

struct ResolveCase {
  const char* name;
  MtrrState state;
  uint64_t address;
  uint8_t type;
  bool defined;
};

class ResolverCases : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolverCases, AddressResolvesByTheProcessorsRules) {
  const ResolveCase& c = GetParam();
  ResolvedType resolved = ResolveMemoryType(c.state, c.address);
  EXPECT_EQ(resolved.defined, c.defined) << resolved.why;
  // Undefined cases carry a placeholder type of 0, which equals kUc, so comparing it would claim a
  // result the processor does not define.
  if (c.defined) {
    EXPECT_EQ(resolved.type, c.type);
  }
}

constexpr uint64_t kOneGiB = 1ull << 30;

INSTANTIATE_TEST_SUITE_P(
    Rules, ResolverCases,
    ::testing::Values(
        ResolveCase{"MtrrsOffMeansUc", StateWith(kWb, {{0, 2 * kOneGiB, kWb}}), 0x1000, kUc, true},
        ResolveCase{"FixedRangesRuleBelowOneMiB", StateWith(kMtrrOn, {{0, 2 * kOneGiB, kUc}}, kWp),
                    0xF0000, kWp, true},
        ResolveCase{"FixedRangesOffLeaveTheVariablePairs",
                    StateWith((1ull << 11) | kUc, {{0, 2 * kOneGiB, kWt}}, kWp), 0xF0000, kWt,
                    true},
        ResolveCase{"UncoveredAddressHasTheDefault", StateWith(kMtrrOn | kWt, {}), kOneGiB, kWt,
                    true},
        ResolveCase{"UcWinsOverEveryType",
                    StateWith(kMtrrOn, {{0, 2 * kOneGiB, kWp}, {kOneGiB, kOneGiB, kUc}}), kOneGiB,
                    kUc, true},
        ResolveCase{"WtWinsOverWb",
                    StateWith(kMtrrOn, {{0, 2 * kOneGiB, kWb}, {kOneGiB, kOneGiB, kWt}}), kOneGiB,
                    kWt, true},
        ResolveCase{"WcOverWbIsUndefined",
                    StateWith(kMtrrOn, {{0, 2 * kOneGiB, kWb}, {kOneGiB, kOneGiB, kWc}}), kOneGiB,
                    0, false},
        ResolveCase{"TwoPairsOfOneTypeAreThatType",
                    StateWith(kMtrrOn, {{0, 2 * kOneGiB, kWp}, {kOneGiB, kOneGiB, kWp}}), kOneGiB,
                    kWp, true},
        ResolveCase{"ReservedTypeInAPairIsUndefined", StateWith(kMtrrOn, {{0, 2 * kOneGiB, 2}}),
                    kOneGiB, 0, false},
        ResolveCase{"ReservedFixedTypeIsUndefined", StateWith(kMtrrOn, {}, 7), 0x1000, 0, false},
        ResolveCase{"ReservedDefaultTypeIsUndefined", StateWith(kMtrrOn | 3, {}), kOneGiB, 0,
                    false},
        ResolveCase{"MaskIsComparedUpToTheWidthOnly",
                    StateWith(kMtrrOn, {{(1ull << 39) - kOneGiB, kOneGiB, kWb}}), (1ull << 39) - 1,
                    kWb, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResolverMap, RangesBreakWhereTheTypeChangesAndJoinEqualNeighbours) {
  MtrrState state = StateWith(kMtrrOn, {{0, 2 * kOneGiB, kWb}, {0x70000000, 0x10000000, kUc}});
  state.fixed[2] = 0; // 0xA0000-0xBFFFF UC
  std::vector<TypedRange> map = ResolveMemoryMap(state);
  ASSERT_EQ(map.size(), 4u);
  const std::tuple<uint64_t, uint64_t, uint8_t> expected[] = {
      {0, 0xA0000, kWb},
      {0xA0000, 0x20000, kUc},
      {0xC0000, 0x70000000 - 0xC0000, kWb},
      {0x70000000, (1ull << 39) - 0x70000000, kUc}}; // the UC pair runs into the UC default
  for (size_t i = 0; i < map.size(); ++i) {
    EXPECT_EQ(std::make_tuple(map[i].base, map[i].length, map[i].resolved.type), expected[i]) << i;
  }
}

TEST(ResolverMap, PairWithAGapInItsMaskIsNoContiguousBlock) {
  MtrrState state = StateWith(kMtrrOn, {});
  // With bit 31 not compared, the pair matches two separate pages, at 0 and at 0x80000000, so no
  // single base and length describes it.
  VariableMtrr pair{0x6, 0x7F7FFFF800}; // bit 31 clear in the middle of the mask
  uint64_t base = 0, length = 0;
  EXPECT_FALSE(VariableMtrrBlock(state, pair, &base, &length));
  state.variable[0] = pair;
  EXPECT_EQ(ResolveMemoryType(state, 0x80000000).type, kWb); // still matches by the mask
  // Bit 20 is set in the mask, so this address misses the pair. It is also the first one above the
  // fixed ranges, which are WB here and would hide the default.
  EXPECT_EQ(ResolveMemoryType(state, 0x100000).type, kUc);
}

class MtrrWriteRefusalTest : public MtrrTest {};

TEST_F(MtrrWriteRefusalTest, ProcessorRefusesReservedTypesAndBits) {
  MtrrMachineShape shape;
  shape.vcnt = {4};
  PowerOn(shape);
  struct Case {
    uint32_t index;
    uint64_t value;
    bool refused;
  };
  // Among the refused values, 0x1C06 sets reserved bit 12, PairMask with 40 bits sets bit 39
  // beyond the width, and 0x801 sets a bit below the valid bit. With four pairs, 0x206 is the last
  // base register.
  const Case cases[] = {
      {0x250, 0x0606060606060606, false},
      {0x250, 0x0606060606060206, true},
      {0x26F, 0x0700000000000000, true},
      {0x2FF, 0xC06, false},
      {0x2FF, 0xC02, true},
      {0x2FF, 0x1C06, true},
      {0x200, 0x80000006, false},
      {0x200, 0x80000003, true},
      {0x200, 0x8000000000ull | 6, true}, // bit 39 is beyond the width
      {0x201, PairMask(0x1000, 39), false},
      {0x201, PairMask(0x1000, 40), true},
      {0x201, 0x800 | 0x1, true},
      {0x206, 0x6, false},
  };
  for (const Case& c : cases) {
    // Faults pile up over the cases, so each case is judged by how many it adds.
    size_t before = cpu().faults.size();
    WriteMsr(c.index, c.value);
    EXPECT_EQ(cpu().faults.size() - before, c.refused ? 1u : 0u)
        << std::hex << c.index << " " << c.value;
    if (!c.refused) {
      EXPECT_EQ(Msr(c.index), c.value);
    }
  }
  cpu().faults.clear(); // the refusals were wanted
}

} // namespace
} // namespace sim::testing
