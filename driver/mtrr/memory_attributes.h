// Setting the caching type of a physical address range through the MTRRs.
#pragma once

#include "driver/mtrr/mtrr_model.h"

// The work of EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes, on the BSP.
EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);

// The new value of the one fixed-range register that BaseAddress falls in, with the sub-ranges of
// the request set to Type; BaseAddress and Length advance past them. Nothing is written.
struct FixedMtrrWrite {
  UINT32 Msr;
  UINT64 Value;
  BOOLEAN Changes; // the value differs from the register's
};
EFI_STATUS PlanFixedMtrr(UINT64 Type, UINT64* BaseAddress, UINT64* Length, FixedMtrrWrite* Write);

// What CombineWithExistingMtrrs decided: the shadow entries to remove. The removal is left to the
// caller, which first makes sure that the request can be programmed, so that a refused request
// never leaves a range without the pair that gave it its type.
struct MtrrCombinePlan {
  BOOLEAN Remove[MaxManagedVariableMtrrs];
  UINT32 RemoveCount;
};

// Resolves [BaseAddress, BaseAddress + Length) of Type against the valid shadow entries: widens it
// over overlapping pairs of the same type, marks pairs for removal, or refuses it. Length 0 on
// success: a pair of the same type holds the request, and only the marked pairs are to go.
EFI_STATUS CombineWithExistingMtrrs(UINT64 Type, UINT64* BaseAddress, UINT64* Length,
                                    MtrrCombinePlan* Plan);
// Whether the overlap of a request of type Requested with a pair of type Existing that stays in
// place has the requested type: the same type, or by the processor's precedence (UC over every
// type, WT over WB).
BOOLEAN MtrrRequestPrevails(UINT64 Requested, UINT64 Existing);
// Whether the processor defines the type of an overlap of these two types at all.
BOOLEAN MtrrOverlapIsDefined(UINT64 Requested, UINT64 Existing);

// The types (bit 1 << type) of the valid pairs that the shadow does not record (those beyond the
// sixth, up to every pair the processor has) and that overlap [Start, End].
UINT32 UnrecordedPairTypesOver(UINT64 Start, UINT64 End);

// Clears every pair the plan marks, in entry order, inside the caller's bracket.
VOID RemoveCombinedMtrrs(const MtrrCombinePlan* Plan);
