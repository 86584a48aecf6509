// The save record: one processor's complete MTRR state, written by the processor whose MTRRs are
// copied and loaded by the processors that take them. Each processor reads and writes only the
// variable pairs it has, and never more than the record holds, and the fixed ranges only if it
// has them.
#include "driver/arch/primitives.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

constexpr UINT64 CacheControlBit0 = 1ull << 0;
constexpr UINT64 CacheControlBit1 = 1ull << 1;
constexpr UINT64 CacheControlBit31 = 1ull << 31;
constexpr UINT64 DefaultTypeLow32 = 0xFFFFFFFFull;

// Writes one saved variable register, keeping its low 12 bits (type, valid) and only the address
// bits this processor has.
VOID LoadVariableSlot(UINTN Slot, UINT64 AddressMask) {
  UINT64 Saved = MtrrSaveRecord.Slots[Slot].Value;
  WriteMsr(MtrrSaveRecord.Slots[Slot].Msr, (Saved & MtrrPageOffsetMask) | (Saved & AddressMask));
}

} // namespace

VOID NameMtrrSaveSlots() {
  for (UINTN Row = 0; Row < FixedMtrrCount; Row++) {
    MtrrSaveRecord.Slots[MtrrSaveFixedSlot + Row].Msr =
        static_cast<UINT16>(FixedMtrrTable[Row].Msr);
  }
  MtrrSaveRecord.Slots[MtrrSaveDefaultTypeSlot].Msr = MtrrDefaultTypeMsr;
  for (UINTN Slot = MtrrSaveVariableSlot; Slot < MtrrSaveSlotCount; Slot++) {
    MtrrSaveRecord.Slots[Slot].Msr =
        static_cast<UINT16>(MtrrVariableBaseMsr0 + (Slot - MtrrSaveVariableSlot));
  }
}

VOID SaveMtrrs() {
  NameMtrrSaveSlots();
  // A processor without fixed-range registers saves them as UC.
  BOOLEAN HasFixed = HasFixedRangeMtrrs();
  for (UINTN Row = 0; Row < FixedMtrrCount; Row++) {
    UINT64 Value = HasFixed ? SanitizeFixedMtrrValue(ReadMsr(FixedMtrrTable[Row].Msr)) : 0;
    MtrrSaveRecord.Slots[MtrrSaveFixedSlot + Row].Value = Value;
  }
  MtrrSaveRecord.Slots[MtrrSaveDefaultTypeSlot].Value = ReadMsr(MtrrDefaultTypeMsr);
  UINT32 Count = VariableMtrrCount();
  for (UINTN Slot = MtrrSaveVariableSlot; Slot < MtrrSaveVariableSlot + 2 * Count; Slot++) {
    MtrrSaveRecord.Slots[Slot].Value = ReadMsr(MtrrSaveRecord.Slots[Slot].Msr);
  }
}

EFIAPI VOID LoadSavedMtrrs(VOID*) {
  UINT64 SavedCr4 = CacheDisableSaveCr4();
  UINT64 AddressMask = AddressBitsMask(ProcessorAddressWidth()) & ~MtrrPageOffsetMask;

  UINT64 CacheControl = ReadMsr(MtrrCacheControlMsr) | CacheControlBit31;
  WriteMsr(MtrrCacheControlMsr, CacheControl);
  CacheControl &= ~CacheControlBit1;
  WriteMsr(MtrrCacheControlMsr, CacheControl);
  CacheControl &= ~CacheControlBit0;
  WriteMsr(MtrrCacheControlMsr, CacheControl);

  UINT64 DefaultType = MtrrSaveRecord.Slots[MtrrSaveDefaultTypeSlot].Value;
  WriteMsr(MtrrDefaultTypeMsr, DefaultType & DefaultTypeLow32 & ~MtrrEnable);
  for (UINTN Row = 0; Row < FixedMtrrCount && HasFixedRangeMtrrs(); Row++) {
    WriteMsr(MtrrSaveRecord.Slots[MtrrSaveFixedSlot + Row].Msr,
             MtrrSaveRecord.Slots[MtrrSaveFixedSlot + Row].Value);
  }
  WriteMsr(MtrrDefaultTypeMsr, DefaultType);

  UINT32 Count = VariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Count; Pair++) {
    LoadVariableSlot(MtrrSaveVariableSlot + 2 * Pair, AddressMask);
  }
  for (UINT32 Pair = 0; Pair < Count; Pair++) {
    LoadVariableSlot(MtrrSaveVariableSlot + 2 * Pair + 1, AddressMask);
  }
  CacheRestoreCr4(SavedCr4);
}
