// The MTRRs of the calling processor read back with RDMSR, and the memory type they give an
// address, resolved as the processor manuals describe it. This is the platform's own reading,
// independent of the driver's MTRR code.
#pragma once

#include <stdint.h>

constexpr unsigned MaximumVariablePairs = 32;
constexpr unsigned FixedRangeRegisterCount = 11;
constexpr uint8_t MemoryTypeUnknown =
    0xFF; // overlapping pairs of types the manuals leave undefined

struct MtrrState {
  uint64_t Capability;
  uint64_t DefaultType;
  uint64_t Fixed[FixedRangeRegisterCount];
  unsigned PairCount;
  uint64_t Base[MaximumVariablePairs];
  uint64_t Mask[MaximumVariablePairs];
};

void ReadMtrrs(MtrrState* State);
bool SameMtrrs(const MtrrState& A, const MtrrState& B);
uint8_t MemoryTypeOf(const MtrrState& State, uint64_t Address, unsigned PhysicalAddressBits);
void LogMtrrs(const char* Label, const MtrrState& State, uint32_t ApicId);
