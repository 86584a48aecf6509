// The randomized model test of SetMemoryAttributes: random valid MTRR states, random requests,
// and after each call the processor's resolved types compared with what the call promises.
//
// On success every address of the range has the requested type, except where a pair left in place
// wins by the processor's precedence (UC over any type, WT over WB); every address outside the
// range keeps its type; no overlap of undefined outcome appears. On failure the variable pairs and
// everything above 1 MiB are as before, and below 1 MiB only addresses of the range may have
// changed, to the requested type. In every case no register beyond the processor's pairs (and the
// eight the driver manages) is written, and every pair is a naturally aligned block.
//
// Each seed is one machine and a series of requests. A failure names its seed; setting the
// environment variable MTRR_MODEL_SEED replays that seed alone.
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

#include "driver/mtrr/memory_attributes.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

constexpr uint64_t kTypes[] = {kUc, kWc, kWt, kWp, kWb};
constexpr uint64_t kAttributes[] = {EFI_MEMORY_UC, EFI_MEMORY_WC, EFI_MEMORY_WT, EFI_MEMORY_WP,
                                    EFI_MEMORY_WB};
constexpr uint64_t kBadAttributes[] = {0,
                                       EFI_MEMORY_UCE,
                                       EFI_MEMORY_UC | EFI_MEMORY_WB,
                                       EFI_MEMORY_WT | EFI_MEMORY_WP,
                                       EFI_MEMORY_RUNTIME | EFI_MEMORY_WB,
                                       0x20,
                                       EFI_MEMORY_XP};
constexpr uint64_t kOneMiB = 0x100000;

struct Request {
  uint64_t base, length, attributes;
  std::string Text() const {
    std::ostringstream out;
    out << std::hex << "SetMemoryAttributes(0x" << base << ", 0x" << length << ", 0x" << attributes
        << ")";
    return out.str();
  }
};

class Random {
public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(engine_); }
  bool Chance(unsigned percent) { return Below(100) < percent; }
  template <typename T, size_t N> T Pick(const T (&items)[N]) { return items[Below(N)]; }

private:
  std::mt19937_64 engine_;
};

class SetMemoryAttributesModelTest : public MtrrTest {
protected:
  uint32_t vcnt_ = 8;
  uint64_t limit_ = 1ull << 39;

  bool Undefined(const MtrrState& state) {
    for (const TypedRange& range : ResolveMemoryMap(state)) {
      if (!range.resolved.defined) {
        return true;
      }
    }
    return false;
  }

  void RandomInitialState(Random& rng) {
    MtrrMachineShape shape;
    const uint32_t counts[] = {2, 4, 6, 8, 8, 8, 10};
    vcnt_ = rng.Pick(counts);
    shape.vcnt = {vcnt_};
    const uint64_t defaults[] = {kUc, kUc, kUc, kWb, kWt};
    shape.default_type = kMtrrOn | rng.Pick(defaults);
    PowerOn(shape);
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      uint64_t value = 0;
      uint64_t uniform = rng.Pick(kTypes);
      for (unsigned byte = 0; byte < 8; ++byte) {
        value |= (rng.Chance(70) ? uniform : rng.Pick(kTypes)) << (8 * byte);
      }
      cpu().SetMsr(range.msr, value);
    }
    uint32_t wanted = static_cast<uint32_t>(rng.Below(std::min<uint32_t>(vcnt_, 8) + 1));
    for (uint32_t pair = 0; pair < std::min<uint32_t>(vcnt_, 8) && wanted > 0; ++pair) {
      if (rng.Chance(30)) {
        continue; // leave a gap
      }
      uint64_t size = 1ull << (12 + rng.Below(rng.Chance(50) ? 24 : 27));
      uint64_t span = rng.Chance(80) ? (16ull << 30) : limit_;
      uint64_t base = std::min(rng.Below(span / size), limit_ / size - 1) * size;
      if (size > 0x1000 && rng.Chance(10)) {
        base |= rng.Below(size >> 12) << 12; // address bits below the mask, which are ignored
      }
      SetPair(pair, base, size, rng.Pick(kTypes));
      if (Undefined(ReadMtrrState(cpu()))) {
        cpu().SetMsr(0x200 + 2 * pair, 0);
        cpu().SetMsr(0x201 + 2 * pair, 0);
      } else {
        --wanted;
      }
    }
    ClearLogs();
  }

  uint64_t RandomAddress(Random& rng) {
    switch (rng.Below(7)) {
    case 0:
      return 0;
    case 6: // near the top of the address space: ranges that run past it
      return limit_ - (0x1000ull << rng.Below(34));
    case 1: { // a fixed sub-range boundary below 1 MiB
      const FixedMtrrRange& range = kFixedMtrrRanges[rng.Below(kFixedMtrrRanges.size())];
      return range.base + rng.Below(8) * range.sub_range_length;
    }
    case 2:
      return kOneMiB;
    case 3: // aligned on a large block
      return rng.Below(64) << (24 + rng.Below(8));
    case 4: // any page
      return rng.Below(1ull << 35) & ~0xFFFull;
    default: // anything, often not a page
      return rng.Below(limit_ + (limit_ >> 3));
    }
  }

  uint64_t RandomLength(Random& rng) {
    switch (rng.Below(6)) {
    case 0:
      return 0x1000ull << rng.Below(28);
    case 1: // two or three blocks
      return (0x100000ull << rng.Below(16)) + (0x100000ull << rng.Below(16)) +
             (rng.Chance(50) ? (0x100000ull << rng.Below(16)) : 0);
    case 2: // a power of two less a little: the rounded-up form
      return (0x10000000ull << rng.Below(6)) - (0x1000000ull << rng.Below(4));
    case 3:
      return (rng.Below(0x100) + 1) * 0x1000;
    case 4:
      return rng.Chance(10) ? 0 : rng.Below(1ull << 34);
    default:
      return rng.Chance(50) ? 0x100000 - rng.Below(16) * 0x4000 : (1ull << 39) - (1ull << 30);
    }
  }

  Request RandomRequest(Random& rng) {
    Request request{RandomAddress(rng), RandomLength(rng),
                    rng.Chance(85) ? rng.Pick(kAttributes) : rng.Pick(kBadAttributes)};
    return request;
  }

  // Every address where the type may change in either state or at the request's ends.
  std::vector<uint64_t> Points(const MtrrState& before, const MtrrState& after, const Request& r) {
    std::set<uint64_t> points;
    for (uint64_t p : MemoryTypeBoundaries(before))
      points.insert(p);
    for (uint64_t p : MemoryTypeBoundaries(after))
      points.insert(p);
    for (uint64_t p : {r.base, r.base + r.length}) {
      if (p < limit_)
        points.insert(p & ~0xFFFull);
    }
    points.erase(limit_);
    return {points.begin(), points.end()};
  }

  static std::string Describe(const MtrrState& state) {
    std::ostringstream out;
    out << std::hex << "default 0x" << state.default_type << ";";
    for (const VariableMtrr& pair : state.variable) {
      uint64_t base = 0, length = 0;
      if ((pair.mask & kMtrrMaskValid) != 0 && VariableMtrrBlock(state, pair, &base, &length)) {
        out << " [0x" << base << " +0x" << length << " " << MemoryTypeName(pair.base & 0xFF) << "]";
      }
    }
    return out.str();
  }

  static std::set<std::pair<uint64_t, uint64_t>> ValidRegisters(const MtrrState& state) {
    std::set<std::pair<uint64_t, uint64_t>> pairs;
    for (const VariableMtrr& pair : state.variable) {
      if ((pair.mask & kMtrrMaskValid) != 0)
        pairs.insert({pair.base, pair.mask});
    }
    return pairs;
  }

  // A pair present before and after the call that covers the address with this type. A pair the
  // driver manages (one of the first six valid ones) lying wholly inside the request does not
  // count: the request gives such a pair's range its own type.
  bool KeptPairGives(const MtrrState& before, const MtrrState& after, const Request& r,
                     uint64_t address, uint64_t type) {
    auto now = ValidRegisters(after);
    uint32_t valid = 0;
    for (const VariableMtrr& pair : before.variable) {
      if ((pair.mask & kMtrrMaskValid) == 0)
        continue;
      bool managed = valid++ < 6;
      uint64_t block_base = 0, length = 0;
      if (!now.contains({pair.base, pair.mask}) || (pair.base & 0xFF) != type ||
          !VariableMtrrBlock(after, pair, &block_base, &length) || address < block_base ||
          address - block_base >= length)
        continue;
      if (!managed || block_base < r.base || block_base + length > r.base + r.length)
        return true;
    }
    return false;
  }

  void CheckWrites(const MtrrState& after) {
    uint32_t own = std::min<uint32_t>(vcnt_, 8);
    for (uint32_t index : WrittenMsrs()) {
      bool variable = index >= 0x200 && index < 0x200 + 2 * own;
      bool fixed = false;
      for (const FixedMtrrRange& range : kFixedMtrrRanges)
        fixed |= range.msr == index;
      ASSERT_TRUE(variable || fixed || index == 0x2FF) << "wrote MSR 0x" << std::hex << index;
    }
    for (const VariableMtrr& pair : after.variable) {
      uint64_t base = 0, length = 0;
      if ((pair.mask & kMtrrMaskValid) == 0)
        continue;
      ASSERT_TRUE(VariableMtrrBlock(after, pair, &base, &length)) << "non-contiguous mask";
      ASSERT_EQ(base % length, 0u) << "pair not aligned on its size";
      ASSERT_EQ(pair.base & ~0xFFFull & ~(limit_ - 1), 0u) << "base beyond the width";
    }
    ASSERT_EQ(after.default_type & ((1ull << 10) | (1ull << 11)), (1ull << 10) | (1ull << 11))
        << "MTRRs left off";
  }

  void CheckSuccess(const MtrrState& before, const MtrrState& after, const Request& r,
                    uint64_t type) {
    for (uint64_t address : Points(before, after, r)) {
      ResolvedType now = ResolveMemoryType(after, address);
      ResolvedType then = ResolveMemoryType(before, address);
      ASSERT_TRUE(now.defined) << std::hex << "undefined at 0x" << address << ": " << now.why;
      bool inside = address >= r.base && address - r.base < r.length;
      if (inside) {
        bool precedence = (now.type == kUc || (now.type == kWt && type == kWb)) &&
                          KeptPairGives(before, after, r, address, now.type) && address >= kOneMiB;
        ASSERT_TRUE(now.type == type || precedence)
            << std::hex << "0x" << address << " inside the range is " << MemoryTypeName(now.type);
      } else {
        ASSERT_EQ(now.type, then.type)
            << std::hex << "0x" << address << " outside the range "
            << "changed from " << MemoryTypeName(then.type) << " to " << MemoryTypeName(now.type);
      }
    }
  }

  void CheckFailure(const MtrrState& before, const MtrrState& after, const Request& r,
                    uint64_t type) {
    ASSERT_EQ(ValidRegisters(after), ValidRegisters(before)) << "a failure changed the pairs";
    for (uint64_t address : Points(before, after, r)) {
      ResolvedType now = ResolveMemoryType(after, address);
      ResolvedType then = ResolveMemoryType(before, address);
      bool inside = address >= r.base && address - r.base < r.length;
      if (now.type != then.type) {
        ASSERT_TRUE(inside && address < kOneMiB && now.type == type)
            << std::hex << "0x" << address << " changed from " << MemoryTypeName(then.type)
            << " to " << MemoryTypeName(now.type);
      }
    }
  }

  // The statuses the argument checks decide, before anything is written.
  static bool ArgumentsRejected(const Request& r, uint64_t limit, EFI_STATUS* status) {
    if (r.length == 0) {
      *status = EFI_INVALID_PARAMETER;
      return true;
    }
    bool bad_range = ((r.base | r.length) & 0xFFF) != 0 || r.base >= limit || r.length >= limit ||
                     r.base + r.length > limit;
    bool known = false;
    for (uint64_t attribute : kAttributes)
      known |= attribute == r.attributes;
    if (bad_range || !known) {
      *status = EFI_UNSUPPORTED;
      return true;
    }
    return false;
  }

  // Runs one seed; returns the number of successful calls that changed something.
  int RunSeed(uint64_t seed) {
    Random rng(seed);
    RandomInitialState(rng);
    int changed = 0;
    for (int call = 0; call < 30 && !::testing::Test::HasFatalFailure(); ++call) {
      Request r = RandomRequest(rng);
      SCOPED_TRACE("seed " + std::to_string(seed) + ", call " + std::to_string(call) + ": " +
                   r.Text());
      MtrrState before = ReadMtrrState(cpu());
      ClearLogs();
      EFI_STATUS status = SetMemoryAttributes(r.base, r.length, r.attributes);
      MtrrState after = ReadMtrrState(cpu());
      SCOPED_TRACE("before: " + Describe(before) + "\nafter: " + Describe(after));
      CheckWrites(after);
      EFI_STATUS rejected = EFI_SUCCESS;
      if (ArgumentsRejected(r, limit_, &rejected)) {
        EXPECT_EQ(status, rejected);
        EXPECT_TRUE(cpu().msr_writes.empty());
        continue;
      }
      uint64_t type = MemoryTypeFromAttribute(r.attributes);
      if (status == EFI_SUCCESS) {
        CheckSuccess(before, after, r, type);
        changed += !cpu().msr_writes.empty();
      } else {
        EXPECT_TRUE(status == EFI_UNSUPPORTED || status == EFI_ACCESS_DENIED ||
                    status == EFI_OUT_OF_RESOURCES)
            << std::hex << status;
        CheckFailure(before, after, r, type);
      }
    }
    return changed;
  }
};

TEST_F(SetMemoryAttributesModelTest, ResolvedTypesKeepWhatEveryCallPromises) {
  if (const char* replay = std::getenv("MTRR_MODEL_SEED")) {
    RunSeed(std::strtoull(replay, nullptr, 0));
    return;
  }
  int changed = 0;
  for (uint64_t seed = 1; seed <= 400 && !HasFatalFailure(); ++seed) {
    changed += RunSeed(seed);
    if (HasFailure()) {
      ADD_FAILURE() << "failing seed " << seed << " (replay with MTRR_MODEL_SEED=" << seed << ")";
      break;
    }
  }
  // The requests must exercise the algorithm, not only its refusals.
  EXPECT_GT(changed, 1000);
}

} // namespace
} // namespace sim::testing
