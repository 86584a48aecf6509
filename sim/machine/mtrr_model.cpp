// The processor's MTRR registers and how their state is read.
#include "sim/machine/mtrr_model.h"

#include "sim/machine/address_width.h"

namespace sim {

// Decides which MTRR registers a processor has, gathers their values into one state record and
// judges writes to them. The capability value steers all of this: its low byte is the number of
// variable pairs, and its FIX and WC bits say whether fixed ranges exist and whether type 1 is
// accepted. Registers are first added or removed to fit that value; the state reader and the write
// check then take it from the processor's own MSRs, a missing one counting as 0. In the table,
// each register covers eight equal sub-ranges: 0x250 spans 8 * 0x10000 and ends at 0x80000, where
// 0x258 begins.
const std::array<FixedMtrrRange, 11> kFixedMtrrRanges = {{
    {0x250, 0x00000, 0x10000},
    {0x258, 0x80000, 0x4000},
    {0x259, 0xA0000, 0x4000},
    {0x268, 0xC0000, 0x1000},
    {0x269, 0xC8000, 0x1000},
    {0x26A, 0xD0000, 0x1000},
    {0x26B, 0xD8000, 0x1000},
    {0x26C, 0xE0000, 0x1000},
    {0x26D, 0xE8000, 0x1000},
    {0x26E, 0xF0000, 0x1000},
    {0x26F, 0xF8000, 0x1000},
}};

namespace {

uint32_t VariableCount(uint64_t capability) {
  return static_cast<uint32_t>(capability & kMtrrCapVariableCount);
}

bool IsFixedRangeMsr(uint32_t index) {
  for (const FixedMtrrRange& range : kFixedMtrrRanges) {
    if (range.msr == index) {
      return true;
    }
  }
  return false;
}

// The processor takes this type: an architectural one, and WC only when MTRRCAP offers it.
bool TypeSupported(uint64_t capability, uint64_t type) {
  if (type == kMemoryTypeWriteCombining) {
    return (capability & kMtrrCapWriteCombining) != 0;
  }
  return IsArchitecturalMemoryType(type);
}

} // namespace

uint64_t MtrrCapability(const ProcessorProfile& profile) {
  auto given = profile.msrs.find(kMtrrCapMsr);
  // The profile's own count bits are cleared first so that they cannot mix with
  // variable_mtrr_count: a listed 0x508 with a count of 10 gives 0x50A.
  uint64_t flags = given != profile.msrs.end() ? given->second & ~kMtrrCapVariableCount
                                               : kMtrrCapFixedRanges | kMtrrCapWriteCombining;
  return flags | (profile.variable_mtrr_count & kMtrrCapVariableCount);
}

void AddMtrrRegisters(ProcessorProfile& profile) {
  uint64_t capability = MtrrCapability(profile);
  if ((capability & kMtrrCapFixedRanges) != 0) {
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      // try_emplace leaves a value the profile already lists untouched, so only missing registers
      // start at zero.
      profile.msrs.try_emplace(range.msr, 0);
    }
  }
  profile.msrs.try_emplace(kMtrrDefTypeMsr, 0);
  profile.msrs.try_emplace(kMtrrCacheControlMsr, 0);
  uint32_t count = VariableCount(capability);
  for (uint32_t pair = 0; pair < count; ++pair) {
    // A pair is two neighbouring MSRs, base then mask: pair 9 is 0x212 and 0x213.
    profile.msrs.try_emplace(kMtrrPhysBase0 + 2 * pair, 0);
    profile.msrs.try_emplace(kMtrrPhysBase0 + 2 * pair + 1, 0);
  }
}

void RemoveAbsentMtrrs(std::map<uint32_t, uint64_t>& msrs, uint64_t capability) {
  // With a count of 8 this erases 0x210 to 0x24F, stopping just below the first fixed-range
  // register; a count of 40 or more erases no pair.
  for (uint32_t pair = VariableCount(capability); pair < kMaxVariableMtrrPairs; ++pair) {
    msrs.erase(kMtrrPhysBase0 + 2 * pair);
    msrs.erase(kMtrrPhysBase0 + 2 * pair + 1);
  }
  if ((capability & kMtrrCapFixedRanges) == 0) {
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      msrs.erase(range.msr);
    }
  }
}

MtrrState ReadMtrrState(const Processor& processor) {
  MtrrState state;
  state.address_bits = ReportedAddressWidth(processor);
  uint64_t capability = processor.Msr(kMtrrCapMsr).value_or(0);
  state.fixed_supported = (capability & kMtrrCapFixedRanges) != 0;
  state.default_type = processor.Msr(kMtrrDefTypeMsr).value_or(0);
  for (size_t i = 0; i < kFixedMtrrRanges.size(); ++i) {
    state.fixed[i] = processor.Msr(kFixedMtrrRanges[i].msr).value_or(0);
  }
  uint32_t count = VariableCount(capability);
  for (uint32_t pair = 0; pair < count; ++pair) {
    auto base = processor.Msr(kMtrrPhysBase0 + 2 * pair);
    auto mask = processor.Msr(kMtrrPhysBase0 + 2 * pair + 1);
    // Stopping at the first incomplete pair, rather than skipping it, keeps each position in the
    // list equal to its pair number.
    if (!base || !mask) {
      break;
    }
    state.variable.push_back({*base, *mask});
  }
  return state;
}

std::optional<std::string> MtrrWriteRefusal(const Processor& processor, uint32_t index,
                                            uint64_t value) {
  if (index == kMtrrCapMsr) {
    return "write of the read-only MTRR capability register";
  }
  uint64_t capability = processor.Msr(kMtrrCapMsr).value_or(0);
  if (IsFixedRangeMsr(index)) {
    // Each byte is the type of one sub-range, and a single bad byte refuses the whole write.
    for (unsigned byte = 0; byte < 8; ++byte) {
      if (!TypeSupported(capability, (value >> (8 * byte)) & 0xFF)) {
        return "reserved or unsupported memory type in a fixed-range MTRR write";
      }
    }
    return std::nullopt;
  }
  if (index == kMtrrDefTypeMsr) {
    // Only the type byte and the two enable bits, 10 and 11, may be set: 0xC06 is taken, 0x1006 is
    // refused for bit 12.
    if (!TypeSupported(capability, value & 0xFF) || (value & ~0xCFFull) != 0) {
      return "reserved or unsupported type or reserved bits in a write of the MTRR default-type "
             "register";
    }
    return std::nullopt;
  }
  uint32_t count = VariableCount(capability);
  if (index < kMtrrPhysBase0 || index >= kMtrrPhysBase0 + 2 * count) {
    return std::nullopt;
  }
  unsigned bits = ReportedAddressWidth(processor);
  // Shifting a 64-bit value by 64 is undefined in C++, hence the separate case. A width of 36
  // reserves bits 63-36.
  uint64_t beyond_width = bits >= 64 ? 0 : ~((1ull << bits) - 1);
  bool is_base = (index - kMtrrPhysBase0) % 2 == 0;
  // A base register reserves bits 11-8 above its type byte; a mask register reserves bits 10-0,
  // leaving bit 11 as its valid flag.
  uint64_t reserved = beyond_width | (is_base ? 0xF00ull : 0x7FFull);
  if ((value & reserved) != 0 || (is_base && !TypeSupported(capability, value & 0xFF))) {
    return is_base ? "reserved or unsupported type or reserved bits in a variable MTRR base write"
                   : "reserved bits in a variable MTRR mask write";
  }
  return std::nullopt;
}

bool IsArchitecturalMemoryType(uint64_t type) {
  return type == 0 || type == 1 || type == 4 || type == 5 || type == 6;
}

} // namespace sim
