// The effective-type resolver.
#include "sim/machine/memory_type_resolver.h"

#include <algorithm>
#include <set>

namespace sim {
namespace {

// Works out the memory type that the MTRR state gives an address, and turns the whole state into a
// list of typed ranges. ResolveMemoryType chooses between UC for disabled MTRRs, the fixed ranges,
// and the variable pairs with their default type. Reserved types and unresolvable overlaps come
// back with defined false and a reason. ResolveMemoryMap resolves only the first address of each
// interval from MemoryTypeBoundaries, so it relies on the type staying the same up to the next
// boundary.
constexpr uint8_t kUc = 0, kWt = 4, kWb = 6;
constexpr uint64_t kFixedLimit = 0x100000;

// A width of 36 gives 0x1000000000; a shift by 64 would be undefined, so that case saturates.
uint64_t AddressLimit(const MtrrState& state) {
  return state.address_bits >= 64 ? ~0ull : (1ull << state.address_bits);
}

// Bits 12 up to the width: the bits a pair's mask compares.
uint64_t PhysicalPageMask(const MtrrState& state) {
  return (AddressLimit(state) - 1) & ~0xFFFull;
}

ResolvedType Undefined(uint8_t type, std::string why) {
  return ResolvedType{type, false, std::move(why)};
}

ResolvedType FixedRangeType(const MtrrState& state, uint64_t address) {
  for (size_t i = 0; i < kFixedMtrrRanges.size(); ++i) {
    const FixedMtrrRange& range = kFixedMtrrRanges[i];
    if (address >= range.base && address < range.base + 8 * range.sub_range_length) {
      // Each sub-range has one byte of the register, lowest first. For a range at 0x80000 with
      // sub-ranges of 0x4000, address 0x9C000 gives sub 7, which is bits 63-56.
      unsigned sub = static_cast<unsigned>((address - range.base) / range.sub_range_length);
      uint8_t type = static_cast<uint8_t>(state.fixed[i] >> (8 * sub));
      if (!IsArchitecturalMemoryType(type)) {
        return Undefined(type, "reserved type in a fixed-range register");
      }
      return ResolvedType{type, true, ""};
    }
  }
  return Undefined(0, "no fixed range");
}

ResolvedType VariableType(const MtrrState& state, uint64_t address) {
  uint64_t page_mask = PhysicalPageMask(state);
  // A set, so that several matching pairs of one type count as a single type and are no conflict.
  std::set<uint8_t> types;
  for (const VariableMtrr& pair : state.variable) {
    if ((pair.mask & kMtrrMaskValid) == 0) {
      continue;
    }
    uint64_t mask = pair.mask & page_mask;
    // A pair matches when address and base agree in every bit its mask selects; bits outside the
    // mask are ignored.
    if ((address & mask) == (pair.base & mask)) {
      types.insert(static_cast<uint8_t>(pair.base & 0xFF));
    }
  }
  uint8_t default_type = static_cast<uint8_t>(state.default_type & 0xFF);
  if (types.empty()) {
    if (!IsArchitecturalMemoryType(default_type)) {
      return Undefined(default_type, "reserved default type");
    }
    return ResolvedType{default_type, true, ""};
  }
  // Checked before the UC rule, so a reserved type makes the result undefined even where a UC pair
  // also matches.
  for (uint8_t type : types) {
    if (!IsArchitecturalMemoryType(type)) {
      return Undefined(type, "reserved type in a variable pair");
    }
  }
  if (types.contains(kUc)) {
    return ResolvedType{kUc, true, ""};
  }
  if (types.size() == 1) {
    return ResolvedType{*types.begin(), true, ""};
  }
  if (types == std::set<uint8_t>{kWt, kWb}) {
    return ResolvedType{kWt, true, ""};
  }
  // The set is ordered, so types 6 and 1 read "WC+WB" and the type returned is the lowest, here 1.
  std::string names;
  for (uint8_t type : types) {
    names += (names.empty() ? "" : "+") + MemoryTypeName(type);
  }
  return Undefined(*types.begin(), "overlapping pairs of types " + names);
}

// The reason counts too, so neighbouring undefined ranges with different causes stay separate in
// the map.
bool SameResolution(const ResolvedType& a, const ResolvedType& b) {
  return a.type == b.type && a.defined == b.defined && a.why == b.why;
}

} // namespace

ResolvedType ResolveMemoryType(const MtrrState& state, uint64_t address) {
  if ((state.default_type & kMtrrDefTypeEnable) == 0) {
    return ResolvedType{kUc, true, ""};
  }
  // Where the fixed ranges apply they decide alone; the variable pairs are not consulted.
  if (address < kFixedLimit && state.fixed_supported &&
      (state.default_type & kMtrrDefTypeFixedEnable) != 0) {
    return FixedRangeType(state, address);
  }
  return VariableType(state, address);
}

// On false the outputs are left unwritten. The valid bit is not looked at here, so callers test it
// themselves.
bool VariableMtrrBlock(const MtrrState& state, const VariableMtrr& pair, uint64_t* base,
                       uint64_t* length) {
  uint64_t page_mask = PhysicalPageMask(state);
  uint64_t mask = pair.mask & page_mask;
  // With 36 address bits, mask 0xFC0000000 leaves out 0x3FFFF000, giving a size of 0x40000000.
  // Mask 0xFBFFFF000 leaves out only bit 30 and gives 0x40001000, no power of two.
  uint64_t size = (~mask & page_mask) + 0x1000;
  // Contiguous when the mask is all ones from some bit up to the width, that is when the bits it
  // leaves out are bits 12 up to some bit: only then is the size they give a power of two.
  if ((size & (size - 1)) != 0) {
    return false;
  }
  *base = pair.base & mask;
  *length = size;
  return true;
}

std::vector<uint64_t> MemoryTypeBoundaries(const MtrrState& state) {
  std::set<uint64_t> points{0, kFixedLimit};
  for (const FixedMtrrRange& range : kFixedMtrrRanges) {
    for (uint64_t sub = 0; sub < 8; ++sub) {
      points.insert(range.base + sub * range.sub_range_length);
    }
  }
  uint64_t limit = AddressLimit(state);
  for (const VariableMtrr& pair : state.variable) {
    uint64_t base = 0, length = 0;
    if ((pair.mask & kMtrrMaskValid) != 0 && VariableMtrrBlock(state, pair, &base, &length)) {
      points.insert(base);
      if (base + length < limit) {
        points.insert(base + length);
      }
    }
  }
  std::vector<uint64_t> sorted(points.begin(), points.end());
  // With a narrow address width the fixed points can lie at or past the limit. They are dropped
  // and the limit added once, so it is always the last point.
  sorted.erase(std::remove_if(sorted.begin(), sorted.end(), [&](uint64_t p) { return p >= limit; }),
               sorted.end());
  sorted.push_back(limit);
  return sorted;
}

std::vector<TypedRange> ResolveMemoryMap(const MtrrState& state) {
  std::vector<uint64_t> points = MemoryTypeBoundaries(state);
  std::vector<TypedRange> map;
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    ResolvedType resolved = ResolveMemoryType(state, points[i]);
    uint64_t length = points[i + 1] - points[i];
    // The previous range ends exactly at points[i], so growing its length is enough to merge the
    // two.
    if (!map.empty() && SameResolution(map.back().resolved, resolved)) {
      map.back().length += length;
    } else {
      map.push_back({points[i], length, resolved});
    }
  }
  return map;
}

std::string MemoryTypeName(uint8_t type) {
  switch (type) {
  case 0:
    return "UC";
  case 1:
    return "WC";
  case 4:
    return "WT";
  case 5:
    return "WP";
  case 6:
    return "WB";
  default:
    return "reserved(" + std::to_string(type) + ")";
  }
}

} // namespace sim
