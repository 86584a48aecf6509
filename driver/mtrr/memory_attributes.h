// Setting the caching type of a physical address range through the MTRRs.
#pragma once

#include "driver/mtrr/mtrr_model.h"

// The work of EFI_CPU_ARCH_PROTOCOL.SetMemoryAttributes, on the BSP.
EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);

// Programs the sub-ranges of the one fixed-range register that BaseAddress falls in and advances
// BaseAddress and Length past them. The caller brackets it.
EFI_STATUS ProgramFixedMtrr(UINT64 Type, UINT64* BaseAddress, UINT64* Length);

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
// Whether a request of type Requested may overlap a pair of type Existing that stays in place: the
// processor's precedence decides the outcome (UC over every type, WT over WB).
BOOLEAN MtrrOverlapIsDefined(UINT64 Requested, UINT64 Existing);

// The types (bit 1 << type) of the valid pairs that the shadow does not record (those beyond the
// sixth) and that overlap [Start, End].
UINT32 UnrecordedPairTypesOver(UINT64 Start, UINT64 End);

// Clears every pair the plan marks, in entry order.
VOID RemoveCombinedMtrrs(const MtrrCombinePlan* Plan);

// The variable part of a request (steps after the fixed ranges): at or above 1 MiB, or from 0.
EFI_STATUS SetVariableMtrrRange(UINT64 Type, UINT64 BaseAddress, UINT64 Length);
