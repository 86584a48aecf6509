// The MTRR register model: the registers and their fields, the memory types, the address masks from
// the platform's physical-address width, the fixed-range table, the shadow of the variable pairs,
// the save record that carries one processor's MTRRs to others, and the bracket around MTRR writes.
#pragma once

#include "driver/uefi/base_types.h"

// Registers.
constexpr UINT32 MtrrCapabilityMsr = 0xFE;
constexpr UINT32 MtrrDefaultTypeMsr = 0x2FF;
constexpr UINT32 MtrrVariableBaseMsr0 = 0x200;
constexpr UINT32 MtrrCacheControlMsr = 0x2E0;

constexpr UINT64 MtrrCapVariableCountMask = 0xFF;
constexpr UINT64 MtrrCapFixedRanges = 1ull << 8;
constexpr UINT64 MtrrCapWriteCombining = 1ull << 10;
constexpr UINT64 MtrrDefaultTypeMask = 0xFF;
constexpr UINT64 MtrrFixedRangeEnable = 1ull << 10;
constexpr UINT64 MtrrEnable = 1ull << 11;
constexpr UINT64 MtrrMaskValid = 1ull << 11;
constexpr UINT64 MtrrBaseTypeMask = 0x7;
constexpr UINT64 MtrrPageOffsetMask = 0xFFF;

constexpr UINT32 VariableBaseMsr(UINT32 Pair) {
  return MtrrVariableBaseMsr0 + 2 * Pair;
}
constexpr UINT32 VariableMaskMsr(UINT32 Pair) {
  return MtrrVariableBaseMsr0 + 2 * Pair + 1;
}

// Memory types as the MTRRs encode them.
constexpr UINT8 MemoryTypeUncacheable = 0;
constexpr UINT8 MemoryTypeWriteCombining = 1;
constexpr UINT8 MemoryTypeWriteThrough = 4;
constexpr UINT8 MemoryTypeWriteProtected = 5;
constexpr UINT8 MemoryTypeWriteBack = 6;
constexpr UINT8 MemoryTypeInvalid = 0xFF; // no type: the attribute maps to none

// The EFI memory attribute of one memory type, 0 for a value that is no memory type.
UINT64 AttributeFromMemoryType(UINT64 Type);
// The memory type of exactly one of the five cache attributes, MemoryTypeInvalid otherwise.
UINT8 MemoryTypeFromAttribute(UINT64 Attribute);
BOOLEAN IsMemoryType(UINT64 Type);

// The fixed ranges below 1 MiB: eleven registers of eight sub-ranges each.
struct FixedMtrrRow {
  UINT32 Msr;
  UINT32 BaseAddress;
  UINT32 SubRangeLength;
};
constexpr UINTN FixedMtrrCount = 11;
constexpr UINT64 FixedMtrrLimit = 0x100000;
extern const FixedMtrrRow FixedMtrrTable[FixedMtrrCount];

// Replaces each byte of a fixed-range register value that is no memory type by UC, so that a
// value written back never carries a reserved type (the processor refuses it with #GP).
UINT64 SanitizeFixedMtrrValue(UINT64 Value);

// Address masks. ValidBitsMask is 2^W - 1 for the processor's physical-address width W: every
// address field of an MTRR is written and read with it. RequestBitsMask is 2^W - 1 for the
// platform's width (PhysicalAddressBits), held to the processor's: a request lies below it.
extern UINT64 ValidBitsMask;
extern UINT64 ValidAddressMask;
extern UINT64 RequestBitsMask;
// The calling processor's width: CPUID leaf 0x80000008, or 36 without it, inside 32 to 52.
UINT32 ProcessorAddressWidth();
// The platform record's width, or ProcessorWidth where the record gives none or more than it.
UINT32 RequestAddressWidth(UINT32 ProcessorWidth);
// (2^Width - 1), all ones from 64 up.
UINT64 AddressBitsMask(UINT32 Width);
VOID InitMtrrAddressMasks();

// The variable pairs the driver manages and records.
constexpr UINT32 MaxManagedVariableMtrrs = 6;
// The save record has room for this many pairs; the driver reads and writes no pair beyond it.
constexpr UINT32 MaxVariableMtrrPairs = 8;

struct VariableMtrrEntry {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT64 Type;
  UINT32 Msr;
  BOOLEAN Valid;
};

extern VariableMtrrEntry VariableMtrrShadow[MaxManagedVariableMtrrs];
extern UINT32 UsedVariableMtrrCount;
extern UINT8 DefaultMemoryType;

// VCNT of the calling processor, bounded by the save record's room: the pairs the driver writes.
UINT32 VariableMtrrCount();
// VCNT of the calling processor as far as its pairs lie below the first fixed-range register: the
// pairs it has, every one of which takes part in its memory types.
UINT32 ImplementedVariableMtrrCount();
// Whether the calling processor has the fixed-range registers and the WC type (MTRRCAP bits 8 and
// 10). A processor without them refuses their use with #GP.
BOOLEAN HasFixedRangeMtrrs();
BOOLEAN SupportsWriteCombining();
VOID PreMtrrChange();
VOID PostMtrrChange();
// Each inside its own bracket.
VOID ProgramVariableMtrr(UINT32 Msr, UINT64 BaseAddress, UINT64 Length, UINT64 Type);
VOID ClearVariableMtrr(UINT32 Msr, UINT32 Index);
// The same writes for a caller that brackets a whole request once.
VOID WriteVariableMtrr(UINT32 Msr, UINT64 BaseAddress, UINT64 Length, UINT64 Type);
VOID ClearVariableMtrrRegisters(UINT32 Msr, UINT32 Index);
EFI_STATUS RefreshVariableMtrrShadow();
// The block [*BlockBase, *BlockBase + *Length) that a valid pair covers: the base register's
// address under the mask (the processor ignores the bits below it) and the length the mask leaves.
VOID VariableMtrrCoveredBlock(UINT64 BaseRegister, UINT64 MaskRegister, UINT64* BlockBase,
                              UINT64* Length);
// Whether the block [BlockBase, BlockBase + Length) and the range [Start, End] share an address.
BOOLEAN BlockOverlaps(UINT64 BlockBase, UINT64 Length, UINT64 Start, UINT64 End);
// One valid pair as the processor reads it.
struct ValidVariableMtrr {
  UINT64 BaseAddress;
  UINT64 Length;
  UINT64 Type;
  UINT32 Msr; // its base register
};
// Reads pair Pair (below ImplementedVariableMtrrCount); FALSE when its valid bit is clear.
BOOLEAN ReadValidVariableMtrr(UINT32 Pair, ValidVariableMtrr* Out);
// The first pair from FirstPair upwards whose mask register is not valid; FALSE when none is.
BOOLEAN FindFreeVariableMtrr(UINT32 FirstPair, UINT32* Pair);

// One processor's complete MTRR state.
struct __attribute__((packed)) MtrrSaveSlot {
  UINT16 Msr;
  UINT64 Value;
};
static_assert(sizeof(MtrrSaveSlot) == 10);
static_assert(offsetof(MtrrSaveSlot, Value) == 2);

constexpr UINTN MtrrSaveFixedSlot = 0;
constexpr UINTN MtrrSaveDefaultTypeSlot = 11;
constexpr UINTN MtrrSaveVariableSlot = 12;
constexpr UINTN MtrrSaveSlotCount = MtrrSaveVariableSlot + 2 * MaxVariableMtrrPairs;
static_assert(MtrrSaveSlotCount == 28);

struct __attribute__((packed)) MTRR_SAVE_RECORD {
  MtrrSaveSlot Slots[MtrrSaveSlotCount];
};
static_assert(sizeof(MTRR_SAVE_RECORD) == 280);

extern MTRR_SAVE_RECORD MtrrSaveRecord;

VOID SaveMtrrs();
// Writes S3MtrrTable from MtrrSaveRecord for the S3 resume path: the fixed ranges, the variable
// pairs the BSP has, the default type last (it holds the enable bits), then a terminator. BSP only.
VOID CopyMtrrsForS3();
EFIAPI VOID LoadSavedMtrrs(VOID* Argument);
