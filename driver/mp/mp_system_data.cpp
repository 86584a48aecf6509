// The global MpSystemData pointer and the lock-free reads of the fields other processors write.
#include "driver/mp/mp_system_data.h"

#include "driver/arch/primitives.h"
#include "driver/mp/shared_field.h"

MpSystemDataRecord* MpRecord() {
  return reinterpret_cast<MpSystemDataRecord*>(MpSystemData);
}

// The bound is the array size, not NumberOfCpus, so a number no processor holds still gets a
// block, whose zeroed state reads as idle.
CpuDataBlock* CpuDataOf(UINT64 ProcessorNumber) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= MaximumCpus) {
    return nullptr;
  }
  return &Record->CpuData[ProcessorNumber];
}

UINT32 CpuDataState(UINT64 ProcessorNumber) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  if (Block == nullptr) {
    return CpuStateIdle;
  }
  return ReadShared32(&Block->State);
}

UINT32 CpuDisableCause(UINT64 ProcessorNumber) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= MaximumCpus) {
    return 0;
  }
  return ReadShared32(&Record->DisableCause[ProcessorNumber]);
}

UINT64 MpBspNumber() {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    return 0;
  }
  return ReadShared64(&Record->BspNumber);
}

VOID SetCpuDataState(UINT64 ProcessorNumber, UINT32 State) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  if (Block == nullptr) {
    return;
  }
  SpinLockAcquire(&Block->StateLock);
  WriteShared32(&Block->State, State);
  SpinLockRelease(&Block->StateLock);
}

UINT32 LockedCpuDataState(UINT64 ProcessorNumber) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  if (Block == nullptr) {
    return CpuStateDisabled;
  }
  SpinLockAcquire(&Block->StateLock);
  UINT32 State = ReadShared32(&Block->State);
  SpinLockRelease(&Block->StateLock);
  return State;
}

// Test and write share one lock hold, so no other holder of StateLock can change the state between
// them. With Keep 5 and To 0, state 3 becomes 0 and 3 is returned; state 5 stays, and a result
// equal to Keep means nothing was written.
UINT32 ChangeCpuDataStateUnless(UINT64 ProcessorNumber, UINT32 Keep, UINT32 To) {
  CpuDataBlock* Block = CpuDataOf(ProcessorNumber);
  if (Block == nullptr) {
    return CpuStateDisabled;
  }
  SpinLockAcquire(&Block->StateLock);
  UINT32 State = ReadShared32(&Block->State);
  if (State != Keep) {
    WriteShared32(&Block->State, To);
  }
  SpinLockRelease(&Block->StateLock);
  return State;
}

UINT8 MpSettingByte(UINTN RecordOffset) {
  if (MpSystemData == nullptr || RecordOffset >= sizeof(MpSystemDataRecord)) {
    return 0;
  }
  return MpSystemData[RecordOffset];
}
