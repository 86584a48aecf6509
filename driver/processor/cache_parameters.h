// CPUID leaf 4, deterministic cache parameters: one sub-leaf per cache, until a sub-leaf of type
// 0. Each processor stores its own sub-leaves while it describes itself; the cache records are
// built from them where the processor has leaf 4 (its highest standard leaf reaches 4, or leaf 2
// names descriptor 0xFF, "use leaf 4").
#pragma once

#include "driver/arch/primitives.h"
#include "driver/mp/mp_system_data.h"

// Sub-leaves kept per processor: more than any processor has caches.
constexpr UINT32 CacheParameterLeafCount = 8;

// EAX: type (bits 4-0: 0 none, 1 data, 2 instruction, 3 unified), level (7-5), fully
// associative (9). EBX: ways - 1 (31-22), partitions - 1 (21-12), line size - 1 (11-0). ECX:
// sets - 1.
constexpr UINT32 CacheParameterTypeMask = 0x1F;
constexpr UINT32 CacheParameterTypeNull = 0;
constexpr UINT32 CacheParameterTypeData = 1;
constexpr UINT32 CacheParameterTypeInstruction = 2;
constexpr UINT32 CacheParameterTypeUnified = 3;
constexpr UINT32 CacheParameterLevelShift = 5;
constexpr UINT32 CacheParameterLevelMask = 0x7;
constexpr UINT32 CacheParameterFullyAssociative = 1u << 9;

// Per processor number, its sub-leaves in order; all zero where it has no leaf 4 or has not
// described itself.
extern CpuidResult CacheParameterLeaves[MaximumCpus][CacheParameterLeafCount];

// Reads the calling processor's leaf 4 into its row; a number past the table stores nothing.
VOID StoreCacheParameters(UINT64 ProcessorNumber);
