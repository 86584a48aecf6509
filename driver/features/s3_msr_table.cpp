// S3MsrTable: the MSR writes the S3 resume path repeats, each with the APIC ID of the processor
// that made it, in the order the processors made them.
#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"
#include "driver/uefi/guids.h"

namespace {

// Naturally aligned after the 20-byte header.
struct S3MsrTableFullData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 LostEntries;
  UINT32 FirstLostApicId;
  UINT32 FirstLostMsr;
};
static_assert(sizeof(S3MsrTableFullData) == StatusCodeDataHeaderSize + S3MsrTableFullDataSize);

S3MsrTableEntry* TableEntry(MpSystemDataRecord* Record, UINT32 Index) {
  return reinterpret_cast<S3MsrTableEntry*>(Record->S3MsrTable) + Index;
}

// Without MpSystemData there is no table at all; the entry is lost like one past its room.
VOID NoteLostEntry(const S3MsrTableEntry& Entry) {
  if (S3MsrTableLostEntries == 0) {
    S3MsrTableFirstLost = Entry;
  }
  S3MsrTableLostEntries++;
}

// The feature-control and miscellaneous-enable entries are what the resume path cannot do without
// (VMXON faults on a processor whose feature control was not restored and locked).
BOOLEAN MustKeep(UINT32 Msr) {
  return Msr == FeatureControlMsr || Msr == MiscEnableMsr ? TRUE : FALSE;
}

// A full table makes room for an entry that must be kept by giving up its last entry that need
// not be: the entries after it move down one place, so each processor's entries keep their
// order, and the new one goes last. FALSE when every entry must be kept.
BOOLEAN MakeRoomFor(MpSystemDataRecord* Record) {
  UINT32 Victim = S3MsrTableEntryCount;
  while (Victim > 0 && MustKeep(TableEntry(Record, Victim - 1)->Msr)) {
    Victim--;
  }
  if (Victim == 0) {
    return FALSE;
  }
  Victim--;
  NoteLostEntry(*TableEntry(Record, Victim));
  for (UINT32 Index = Victim; Index + 1 < S3MsrTableEntryCount; Index++) {
    *TableEntry(Record, Index) = *TableEntry(Record, Index + 1);
  }
  return TRUE;
}

} // namespace

// The table has room for S3MsrTableEntryCount entries and the MTRR table follows it directly, so
// an entry past the room is never written: the count stays at the room, and the entry is counted
// as lost for ReportS3MsrTableOverflow, since an AP cannot send a status code itself. A
// feature-control or miscellaneous-enable entry is never the one lost while the table holds
// another kind.
VOID RecordMsrForS3(UINT32 Msr, UINT64 Value) {
  S3MsrTableEntry Entry = {GetLocalApicInfo(nullptr, nullptr), Msr, Value};
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    NoteLostEntry(Entry);
    return;
  }
  SpinLockAcquire(&Record->S3MsrTableLock);
  UINT32 Index = Record->S3MsrTableCount;
  if (Index < S3MsrTableEntryCount) {
    Record->S3MsrTableCount = Index + 1;
    *TableEntry(Record, Index) = Entry;
  } else if (MustKeep(Msr) && MakeRoomFor(Record)) {
    *TableEntry(Record, S3MsrTableEntryCount - 1) = Entry;
  } else {
    NoteLostEntry(Entry);
  }
  SpinLockRelease(&Record->S3MsrTableLock);
}

VOID WriteMsrAndRecord(UINT32 Msr, UINT64 Value) {
  WriteMsr(Msr, Value);
  RecordMsrForS3(Msr, Value);
}

VOID ReportS3MsrTableOverflow() {
  if (S3MsrTableLostEntries == 0) {
    return;
  }
  S3MsrTableFullData Data;
  Data.Header.HeaderSize = StatusCodeDataHeaderSize;
  Data.Header.Size = S3MsrTableFullDataSize;
  Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  Data.LostEntries = S3MsrTableLostEntries;
  Data.FirstLostApicId = S3MsrTableFirstLost.ApicId;
  Data.FirstLostMsr = S3MsrTableFirstLost.Msr;
  ReportCpuStatusCode(CpuErrorMajor, CpuS3MsrTableFull, 0, &EFI_STANDARD_CALLER_ID_GUID,
                      &Data.Header);
}
