// The MTRR table of the S3 data area: the BSP's MTRRs as of MP start-up, for the S3 resume path to
// write back. Entries are {16-bit MSR number, 6 bytes left as the zeroed area has them, 64-bit
// value}; an MSR number of 0 ends the table.
#include "driver/mp/mp_system_data.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

constexpr UINTN EntryValueOffset = 8;

VOID WriteEntry(UINT8* Table, UINTN Entry, UINT16 Msr, UINT64 Value) {
  UINT8* Bytes = Table + Entry * S3TableEntrySize;
  __builtin_memcpy(Bytes, &Msr, sizeof(Msr));
  __builtin_memcpy(Bytes + EntryValueOffset, &Value, sizeof(Value));
}

} // namespace

VOID CopyMtrrsForS3() {
  MpSystemDataRecord* Mp = MpRecord();
  if (Mp == nullptr) {
    return;
  }
  UINT8* Table = Mp->S3MtrrTable;
  UINTN Entry = 0;
  for (UINTN Slot = MtrrSaveFixedSlot; Slot < MtrrSaveFixedSlot + FixedMtrrCount; Slot++) {
    WriteEntry(Table, Entry++, MtrrSaveRecord.Slots[Slot].Msr, MtrrSaveRecord.Slots[Slot].Value);
  }
  UINT32 Count = VariableMtrrCount();
  for (UINTN Slot = MtrrSaveVariableSlot; Slot < MtrrSaveVariableSlot + 2 * Count; Slot++) {
    WriteEntry(Table, Entry++, MtrrSaveRecord.Slots[Slot].Msr, MtrrSaveRecord.Slots[Slot].Value);
  }
  const MtrrSaveSlot& DefaultType = MtrrSaveRecord.Slots[MtrrSaveDefaultTypeSlot];
  WriteEntry(Table, Entry++, DefaultType.Msr, DefaultType.Value);
  UINT16 End = 0;
  __builtin_memcpy(Table + Entry * S3TableEntrySize, &End, sizeof(End));
}

static_assert(FixedMtrrCount + 2 * MaxVariableMtrrPairs + 2 <= S3MtrrTableEntryCount,
              "the fullest table and its terminator fit");
