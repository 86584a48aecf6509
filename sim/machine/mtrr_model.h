// A processor's MTRRs as registers: which MSRs a processor with MTRRs has, and its MTRR state read
// out of its MSR map for the resolver and the report. The registers are the processor's own MSRs;
// nothing here is shared with the driver's view of them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint32_t kMtrrCapMsr = 0xFE;
constexpr uint32_t kMtrrDefTypeMsr = 0x2FF;
constexpr uint32_t kMtrrCacheControlMsr = 0x2E0;
constexpr uint32_t kMtrrPhysBase0 = 0x200;
constexpr uint64_t kMtrrDefTypeFixedEnable = 1ull << 10;
constexpr uint64_t kMtrrDefTypeEnable = 1ull << 11;
constexpr uint64_t kMtrrMaskValid = 1ull << 11;
constexpr uint64_t kMtrrCapVariableCount = 0xFF;
constexpr uint64_t kMtrrCapFixedRanges = 1ull << 8;
constexpr uint64_t kMtrrCapWriteCombining = 1ull << 10;
// The pairs lie from 0x200 up, below the first fixed-range register 0x250: at most 40 of them.
constexpr uint32_t kMaxVariableMtrrPairs = 40;
constexpr uint8_t kMemoryTypeWriteCombining = 1;

struct FixedMtrrRange {
  uint32_t msr;
  uint64_t base;
  uint64_t sub_range_length;
};
// The eleven fixed-range registers in address order, as the processor defines them.
extern const std::array<FixedMtrrRange, 11> kFixedMtrrRanges;

// MTRRCAP of a processor with this profile: VCNT (bits 7-0) from variable_mtrr_count alone, the
// other bits from the profile's own MTRRCAP value, or the fixed ranges and WC when it gives none.
uint64_t MtrrCapability(const ProcessorProfile& profile);

// Gives a profile every MTRR register it lacks, zero: the fixed ranges when MTRRCAP has them, VCNT
// pairs (0x200 up, beyond 0x20F when VCNT is above 8), the default type and the cache-control
// register 0x2E0.
void AddMtrrRegisters(ProcessorProfile& profile);

// Takes out of a processor's MSRs the MTRRs that its capability says it does not have, whatever a
// profile listed: the pairs at and above VCNT, and the fixed ranges without the FIX bit.
void RemoveAbsentMtrrs(std::map<uint32_t, uint64_t>& msrs, uint64_t capability);

struct VariableMtrr {
  uint64_t base; // base register
  uint64_t mask; // mask register
};

struct MtrrState {
  uint64_t default_type = 0; // register 0x2FF
  std::array<uint64_t, 11> fixed{};
  std::vector<VariableMtrr> variable; // VCNT pairs, as far as the processor has the registers
  unsigned address_bits = 36;         // the processor's physical-address width
  bool fixed_supported = true;        // MTRRCAP's FIX bit: without it FE has no effect
};

MtrrState ReadMtrrState(const Processor& processor);

// Why the processor refuses this write of an MTRR with #GP (MTRRCAP, which is read-only; a reserved
// type, or WC without MTRRCAP's WC bit; reserved bits, or address bits beyond its physical-address
// width), or nullopt when it takes it or the MSR is no MTRR.
std::optional<std::string> MtrrWriteRefusal(const Processor& processor, uint32_t index,
                                            uint64_t value);

// True for the five type encodings a processor accepts (UC 0, WC 1, WT 4, WP 5, WB 6).
bool IsArchitecturalMemoryType(uint64_t type);

} // namespace sim
