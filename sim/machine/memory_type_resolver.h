// The memory type a processor uses for a physical address, by the processor's rules: MTRRs off
// means UC; below 1 MiB the fixed ranges rule when they are enabled; where variable pairs overlap,
// UC wins over every type and WT over WB, and any other mix is undefined; an address no pair covers
// has the default type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/mtrr_model.h"

namespace sim {

struct ResolvedType {
  uint8_t type = 0;
  bool defined = true; // false: an overlap or encoding the processor leaves undefined
  std::string why;     // for an undefined result, what made it so
};

ResolvedType ResolveMemoryType(const MtrrState& state, uint64_t address);

struct TypedRange {
  uint64_t base;
  uint64_t length;
  ResolvedType resolved;
};

// The whole physical-address space as ranges of one resolved type each, equal neighbours joined.
// The ranges break at every fixed sub-range and at the ends of every valid pair whose mask covers
// one contiguous block; a pair with a non-contiguous mask is resolved only at those points.
std::vector<TypedRange> ResolveMemoryMap(const MtrrState& state);

// The addresses where the resolved type may change: 0, the fixed sub-range starts, the ends of the
// valid pairs, and the address limit.
std::vector<uint64_t> MemoryTypeBoundaries(const MtrrState& state);

// The contiguous block [base, base + length) of a valid pair, when its mask makes one.
bool VariableMtrrBlock(const MtrrState& state, const VariableMtrr& pair, uint64_t* base,
                       uint64_t* length);

std::string MemoryTypeName(uint8_t type);

} // namespace sim
