// The counting wake-up: one INIT and one start-up IPI to every AP while BistCollect is set, a
// fixed wait in which each AP records itself in ApTable, then the numbering.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/left_out.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"

namespace {

constexpr UINT32 CountedMark = 1;

// An AP the data model has no room for: it is not counted, its entry no longer names a number,
// and the platform hears of it (the instance is its APIC ID, as it has no number).
VOID LeaveOut(ApTableEntry* Entry, UINT32 ApicId) {
  WriteShared32(&Entry->Number, 0);
  RecordLeftOut(ApicId, LeftOutNoNumber);
}

} // namespace

VOID WakeAllAps(UINT64 Buffer) {
  SendApicIpi(ApicAllExcludingSelf, 0, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
  SendApicIpi(ApicAllExcludingSelf, 0, static_cast<UINT32>(Buffer / WakeUpBufferSize),
              ApicDeliveryModeStartup, ApicTriggerModeEdge, TRUE);
}

VOID WakeAp(UINT32 ApicId, UINT64 Buffer) {
  SendApicIpi(ApicNoShorthand, ApicId, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
  SendApicIpi(ApicNoShorthand, ApicId, static_cast<UINT32>(Buffer / WakeUpBufferSize),
              ApicDeliveryModeStartup, ApicTriggerModeEdge, TRUE);
}

VOID AssignProcessorNumbers(UINT64 Buffer) {
  MpSystemDataRecord* Mp = MpRecord();
  WakeUpBufferPage* Page = reinterpret_cast<WakeUpBufferPage*>(Buffer);
  // Numbers stop at the 64 blocks of CpuData and at the stack slots MaximumNumberOfCpus sized.
  UINT64 Limit = Mp->MaximumNumberOfCpus < MaximumCpus ? Mp->MaximumNumberOfCpus : MaximumCpus;
  UINT32 BspId = StartupApicId();
  SetNumberOwner(Buffer, 0, BspId < ApTableEntryCount ? static_cast<UINT8>(BspId) : NoNumberOwner);
  for (UINT32 Id = 0; Id < ApTableEntryCount; Id++) {
    ApTableEntry* Entry = &Page->Data.ApTable[Id];
    if (ReadShared32(&Entry->Number) != CountedMark) {
      continue;
    }
    if (Mp->NumberOfCpus >= Limit) {
      LeaveOut(Entry, Id);
      continue;
    }
    UINT32 Number = static_cast<UINT32>(Mp->NumberOfCpus);
    WriteShared32(&Entry->Number, Number);
    SetNumberOwner(Buffer, Number, static_cast<UINT8>(Id));
    Mp->NumberOfCpus++;
  }
}

// BistCollect is cleared before the numbering, so that an AP answering after the wait no longer
// writes its entry; one that still does finds that its number is not its own (NumberOwner) at the
// next wake-up and halts.
VOID CountAps(UINT64 Buffer) {
  WakeUpBufferPage* Page = reinterpret_cast<WakeUpBufferPage*>(Buffer);
  ClearLeftOut();
  WakeAllAps(Buffer);
  StallMicroseconds(ApCountingWaitMicroseconds);
  WriteShared32(&Page->Data.BistCollect, 0);
  CollectLeftOutFromBuffer(Buffer);
  AssignProcessorNumbers(Buffer);
  S3Structure->NumberOfCpus = static_cast<UINT32>(MpRecord()->NumberOfCpus);
}
