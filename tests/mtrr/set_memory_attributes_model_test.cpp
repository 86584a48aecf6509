// The randomized model test of SetMemoryAttributes: random valid MTRR states, random requests,
// and after each call the processor's resolved types compared with what the call promises.
//
// On success every address of the range has the requested type; every address outside the range
// keeps its type; no overlap of undefined outcome appears. On failure the variable pairs and
// everything above 1 MiB are as before, and below 1 MiB only addresses of the range may have
// changed, to the requested type; the failure must be one the rules justify (misaligned, a pair
// that would keep part of the range in another type, or not enough pairs), worked out here from
// the processor's registers. In every case no register beyond the processor's pairs (and the
// eight the driver manages) is written, and every pair is a naturally aligned block. A call that
// writes anything leaves the MTRRs and the fixed ranges enabled, as its bracket does, so the types
// it must keep are those of the state before it with both enabled.
//
// The machines differ in VCNT (pairs 8 and 9 seeded when it is 10), in the platform's width
// against the processor's, in the enables left at the start, and some start as the common
// default-WB layout with a UC pair over the hole below 4 GiB.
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

constexpr uint64_t kEnables = (1ull << 10) | (1ull << 11);

// The processor's precedence between a request's type and a pair's that stays.
bool RequestPrevails(uint64_t requested, uint64_t existing) {
  return requested == existing || requested == kUc || (requested == kWt && existing == kWb);
}
bool OverlapDefined(uint64_t a, uint64_t b) {
  return RequestPrevails(a, b) || RequestPrevails(b, a);
}

uint64_t HighestPowerOfTwo(uint64_t value) {
  return 1ull << (63 - __builtin_clzll(value));
}

// The fewest naturally aligned blocks that make up [base, base + length) side by side.
uint32_t AlignedBlocks(uint64_t base, uint64_t length) {
  uint32_t count = 0;
  while (length != 0) {
    uint64_t block = HighestPowerOfTwo(length);
    if (base != 0) {
      block = std::min(block, base & (~base + 1));
    }
    base += block;
    length -= block;
    ++count;
  }
  return count;
}

struct ManagedPair {
  uint32_t index;
  uint64_t base, length, type;
  bool managed; // one of the six lowest valid pairs among the eight the driver writes
  uint64_t end() const { return base + length - 1; }
  bool Overlaps(uint64_t start, uint64_t last) const { return base <= last && end() >= start; }
  bool Inside(uint64_t start, uint64_t last) const { return base >= start && end() <= last; }
};

class SetMemoryAttributesModelTest : public MtrrTest {
protected:
  uint32_t vcnt_ = 8;
  uint64_t limit_ = 1ull << 39;         // the processor's address limit
  uint64_t request_limit_ = 1ull << 39; // the limit the platform's width gives requests

  static MtrrState Enabled(MtrrState state) {
    state.default_type |= kEnables;
    return state;
  }

  bool Undefined(const MtrrState& state) {
    for (const TypedRange& range : ResolveMemoryMap(Enabled(state))) {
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
    const uint8_t widths[] = {39, 39, 39, 36, 46};
    shape.address_bits = rng.Pick(widths);
    shape.address_size_leaf = shape.address_bits != 36 || rng.Chance(50);
    const int platform_widths[] = {-1, -1, 0, 32, 36, 39, 40, 46, 52, 255};
    int platform_bits = rng.Pick(platform_widths);
    const bool hole_layout = rng.Chance(15);
    const uint64_t defaults[] = {kUc, kUc, kUc, kWb, kWt};
    uint64_t default_type = hole_layout ? kWb : rng.Pick(defaults);
    const uint64_t enables[] = {kEnables, kEnables, kEnables, kEnables, 0, 1ull << 10, 1ull << 11};
    shape.default_type = rng.Pick(enables) | default_type;
    PowerOn(shape, platform_bits);
    limit_ = 1ull << shape.address_bits;
    unsigned request_bits = platform_bits < 32 || platform_bits > shape.address_bits
                                ? shape.address_bits
                                : static_cast<unsigned>(platform_bits);
    request_limit_ = 1ull << request_bits;
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      uint64_t value = 0;
      uint64_t uniform = hole_layout ? kWb : rng.Pick(kTypes);
      for (unsigned byte = 0; byte < 8; ++byte) {
        value |= (rng.Chance(70) ? uniform : rng.Pick(kTypes)) << (8 * byte);
      }
      cpu().SetMsr(range.msr, value);
    }
    uint32_t first = 0;
    if (hole_layout) {
      SetPair(0, 2ull << 30, 2ull << 30, kUc); // the hole below 4 GiB
      first = 1;
    }
    uint32_t wanted = static_cast<uint32_t>(rng.Below(vcnt_ + 1));
    for (uint32_t pair = first; pair < vcnt_ && wanted > 0; ++pair) {
      if (rng.Chance(30)) {
        continue; // leave a gap
      }
      uint64_t size =
          std::min<uint64_t>(1ull << (12 + rng.Below(rng.Chance(50) ? 24 : 27)), limit_ / 2);
      uint64_t span = std::max<uint64_t>(rng.Chance(80) ? (16ull << 30) : limit_, size);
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
      return request_limit_ - (0x1000ull << rng.Below(30));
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
      return rng.Below(request_limit_ + (request_limit_ >> 3));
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

  // The valid pairs of a state as the processor reads them.
  std::vector<ManagedPair> ValidPairsOf(const MtrrState& state) {
    std::vector<ManagedPair> pairs;
    uint32_t managed = 0;
    for (uint32_t n = 0; n < state.variable.size(); ++n) {
      const VariableMtrr& pair = state.variable[n];
      uint64_t base = 0, length = 0;
      if ((pair.mask & kMtrrMaskValid) == 0 || !VariableMtrrBlock(state, pair, &base, &length)) {
        continue;
      }
      bool is_managed = n < 8 && managed < 6;
      managed += n < 8;
      pairs.push_back({n, base, length, pair.base & 0xFF, is_managed});
    }
    return pairs;
  }

  void CheckWrites(const MtrrState& after) {
    if (!cpu().msr_writes.empty()) {
      ASSERT_EQ(after.default_type & kEnables, kEnables) << "MTRRs left off";
    }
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
  }

  void CheckSuccess(const MtrrState& reference, const MtrrState& after, const Request& r,
                    uint64_t type) {
    for (uint64_t address : Points(reference, after, r)) {
      ResolvedType now = ResolveMemoryType(after, address);
      ResolvedType then = ResolveMemoryType(reference, address);
      ASSERT_TRUE(now.defined) << std::hex << "undefined at 0x" << address << ": " << now.why;
      bool inside = address >= r.base && address - r.base < r.length;
      if (inside) {
        ASSERT_EQ(now.type, type) << std::hex << "0x" << address << " inside the range is "
                                  << MemoryTypeName(now.type);
      } else {
        ASSERT_EQ(now.type, then.type)
            << std::hex << "0x" << address << " outside the range "
            << "changed from " << MemoryTypeName(then.type) << " to " << MemoryTypeName(now.type);
      }
    }
  }

  void CheckFailure(const MtrrState& reference, const MtrrState& after, const Request& r,
                    uint64_t type) {
    ASSERT_EQ(ValidRegisters(after), ValidRegisters(reference)) << "a failure changed the pairs";
    for (uint64_t address : Points(reference, after, r)) {
      ResolvedType now = ResolveMemoryType(after, address);
      ResolvedType then = ResolveMemoryType(reference, address);
      bool inside = address >= r.base && address - r.base < r.length;
      if (now.type != then.type) {
        ASSERT_TRUE(inside && address < kOneMiB && now.type == type)
            << std::hex << "0x" << address << " changed from " << MemoryTypeName(then.type)
            << " to " << MemoryTypeName(now.type);
      }
    }
  }

  // Whether [start, last] already has the type by the pairs and the default type alone (the view
  // of the variable part, which the fixed ranges hide below 1 MiB), with no pair of another type
  // over it.
  bool VariablePartHasType(const MtrrState& before, const std::vector<ManagedPair>& pairs,
                           uint64_t type, uint64_t start, uint64_t last) {
    for (const ManagedPair& pair : pairs) {
      if (pair.type != type && pair.Overlaps(start, last)) {
        return false;
      }
    }
    MtrrState variable_view = Enabled(before);
    variable_view.default_type &= ~(1ull << 10);
    for (uint64_t point : MemoryTypeBoundaries(variable_view)) {
      if (point > start && point <= last && ResolveMemoryType(variable_view, point).type != type) {
        return false;
      }
    }
    return ResolveMemoryType(variable_view, start).type == type;
  }

  // Whether the rules justify refusing the request with this status, from the state before it.
  bool RefusalJustified(const MtrrState& before, const Request& r, uint64_t type,
                        EFI_STATUS status) {
    uint64_t base = r.base, length = r.length;
    if (base < kOneMiB) {
      uint64_t fixed_end = std::min(base + length, kOneMiB);
      auto boundary = [](uint64_t address) {
        if (address == kOneMiB) {
          return true;
        }
        for (const FixedMtrrRange& range : kFixedMtrrRanges) {
          if (address >= range.base && (address - range.base) % range.sub_range_length == 0 &&
              address < range.base + 8 * range.sub_range_length) {
            return true;
          }
        }
        return false;
      };
      if (!boundary(base) || !boundary(fixed_end)) {
        return status == EFI_UNSUPPORTED;
      }
      length -= fixed_end - base;
      base = fixed_end;
    }
    if (length == 0) {
      return false;
    }
    if (base == kOneMiB) {
      base = 0;
      length += kOneMiB;
    }
    if (base % HighestPowerOfTwo(length) != 0) {
      return status == EFI_UNSUPPORTED;
    }
    const uint64_t last = base + length - 1;
    std::vector<ManagedPair> pairs = ValidPairsOf(before);
    if (VariablePartHasType(before, pairs, type, base, last)) {
      return false; // nothing to do
    }
    // The request grows over the managed pairs of its own type that overlap it.
    uint64_t grown_base = base, grown_last = last;
    bool covered = false;
    for (bool grew = true; grew;) {
      grew = false;
      for (const ManagedPair& pair : pairs) {
        if (pair.managed && pair.type == type && pair.Overlaps(grown_base, grown_last)) {
          covered |= pair.base <= base && pair.end() >= last;
          if (pair.base < grown_base || pair.end() > grown_last) {
            grown_base = std::min(grown_base, pair.base);
            grown_last = std::max(grown_last, pair.end());
            grew = true;
          }
        }
      }
    }
    uint32_t kept_managed = 0, removed = 0;
    bool conflict = false;
    for (const ManagedPair& pair : pairs) {
      bool removable = pair.managed && (pair.type == type ? pair.Inside(grown_base, grown_last)
                                                          : pair.Inside(base, last));
      removed += removable;
      kept_managed += pair.managed && !removable;
      if (removable || pair.type == type || !pair.Overlaps(grown_base, grown_last)) {
        continue;
      }
      conflict |= pair.Overlaps(base, last) ? !RequestPrevails(type, pair.type)
                                            : !OverlapDefined(type, pair.type);
    }
    if (status == EFI_ACCESS_DENIED) {
      return conflict;
    }
    if (status != EFI_OUT_OF_RESOURCES || conflict || covered) {
      return false;
    }
    uint32_t free = 0;
    for (uint32_t n = 0; n < std::min<uint32_t>(vcnt_, 8); ++n) {
      free += (before.variable[n].mask & kMtrrMaskValid) == 0;
    }
    int64_t slots = std::min<int64_t>(6 - int64_t(kept_managed), free + removed);
    uint64_t grown_length = grown_last - grown_base + 1;
    uint32_t needed = AlignedBlocks(grown_base, grown_length);
    uint64_t rounded = HighestPowerOfTwo(grown_length) << 1;
    if (grown_length != rounded / 2 && grown_base % rounded == 0 &&
        grown_base + rounded <= request_limit_ &&
        VariablePartHasType(before, pairs, kUc, grown_base + grown_length,
                            grown_base + rounded - 1)) {
      needed = std::min<uint32_t>(needed, 1 + __builtin_popcountll(rounded - grown_length));
    }
    return slots < int64_t(needed);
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
      if (ArgumentsRejected(r, request_limit_, &rejected)) {
        EXPECT_EQ(status, rejected);
        EXPECT_TRUE(cpu().msr_writes.empty());
        continue;
      }
      // A call that writes anything leaves the MTRRs and the fixed ranges enabled.
      MtrrState reference = cpu().msr_writes.empty() ? before : Enabled(before);
      uint64_t type = MemoryTypeFromAttribute(r.attributes);
      if (status == EFI_SUCCESS) {
        CheckSuccess(reference, after, r, type);
        changed += !cpu().msr_writes.empty();
      } else {
        EXPECT_TRUE(RefusalJustified(before, r, type, status))
            << std::hex << "refused with 0x" << status << " where the rules do not justify it";
        CheckFailure(reference, after, r, type);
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
