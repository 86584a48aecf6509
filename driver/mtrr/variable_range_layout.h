// How a variable-range request is laid into naturally aligned power-of-two pairs.
#pragma once

#include "driver/mtrr/memory_attributes.h"
#include "driver/mtrr/mtrr_model.h"

struct VariableBlock {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT64 Type;
};

// The blocks to program, in order. Count is the number of pairs the layout needs; only the first
// MaxManagedVariableMtrrs blocks are kept, since a layout needing more is never programmed.
struct VariableLayout {
  UINT32 Count;
  VariableBlock Blocks[MaxManagedVariableMtrrs];
};

UINT64 HighestPowerOfTwoAtMost(UINT64 Value);

// [Start, End] has Type now and keeps it once the pairs the plan removes are gone: no pair that
// stays (recorded or not) gives part of it another type, and the default type is Type or the pairs
// of Type that stay cover all of it.
BOOLEAN RangeHasType(UINT64 Type, UINT64 Start, UINT64 End, const MtrrCombinePlan* Plan);

// The additive form: [Base, Base + Length) of Type in the fewest aligned blocks, laid upwards from
// Base. With Base a multiple of the largest power of two in Length these are one block per set bit
// of Length, largest first.
VOID AdditiveLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length, VariableLayout* Layout);

// The rounded-up form: [Base, Base + R) of Type with R the smallest power of two above Length, and
// [Base + Length, Base + R) made UC by one block per set bit of R - Length, laid downwards from
// Base + R largest first, so that each is aligned on its size.
VOID RoundedUpLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length, VariableLayout* Layout);

// The form SetMemoryAttributes programs. The rounded-up form is taken only where it needs fewer
// pairs and is safe: Base a multiple of R, Base + R inside the address width, and the tail it makes
// UC already UC (RangeHasType).
VOID ChooseVariableLayout(UINT64 Type, UINT64 BaseAddress, UINT64 Length,
                          const MtrrCombinePlan* Plan, VariableLayout* Layout);

// What the variable part of a request writes: the pairs to remove, then the blocks to program.
struct VariableMtrrPlan {
  MtrrCombinePlan Combine;
  VariableLayout Layout;
};

// Decides the variable part of a request (the steps after the fixed ranges: at or above 1 MiB, or
// from 0) without writing anything. On success Plan holds what to write, possibly nothing.
EFI_STATUS PlanVariableMtrrRange(UINT64 Type, UINT64 BaseAddress, UINT64 Length,
                                 VariableMtrrPlan* Plan);
BOOLEAN VariableMtrrPlanWrites(const VariableMtrrPlan* Plan);
// Writes a plan, inside the caller's bracket.
VOID ApplyVariableMtrrPlan(const VariableMtrrPlan* Plan);
