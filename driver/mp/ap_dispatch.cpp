// Handing a procedure to one AP, and the two questions the dispatchers ask about the APs.
#include "driver/arch/primitives.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"

// The AP reads Procedure and ProcArgument under ProcedureLock once the start-up code has brought
// it to RunAssignedProcedure. After the OS hand-off it is woken through the boot-time buffer, as
// the parking page only parks. The send results are not examined: a lost wake-up shows as an AP
// that never becomes busy, which the caller's deadline catches.
EFI_STATUS ApDispatch(CpuDataBlock* Block, EFI_AP_PROCEDURE Procedure, VOID* Argument) {
  if (Block == nullptr || S3Structure == nullptr || S3Structure->StartupVector == 0) {
    return EFI_NOT_READY;
  }
  SpinLockAcquire(&Block->ProcedureLock);
  WriteShared64(&Block->Procedure, reinterpret_cast<UINT64>(Procedure));
  WriteShared64(&Block->ProcArgument, reinterpret_cast<UINT64>(Argument));
  SpinLockRelease(&Block->ProcedureLock);
  WakeAp(ReadShared32(&Block->ApicId), DispatchStartupVector());
  return EFI_SUCCESS;
}

// Only APs of a StartupAllAPs can be waiting their turn.
EFI_STATUS FindWaitingAp(UINT64* ProcessorNumber) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    if (Number == Record->BspNumber || ApRequests[Number].Kind != ApRequestAllAps) {
      continue;
    }
    if (LockedCpuDataState(Number) == CpuStateBlocked) {
      *ProcessorNumber = Number;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

BOOLEAN AnyApActive() {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    return FALSE;
  }
  UINT64 Bsp = ReadShared64(&Record->BspNumber);
  UINT64 NumberOfCpus = ReadShared64(&Record->NumberOfCpus);
  for (UINT64 Number = 0; BelowCpuCount(Number, NumberOfCpus); Number++) {
    UINT32 State = CpuDataState(Number);
    if (Number != Bsp && (State == CpuStateReady || State == CpuStateBusy)) {
      return TRUE;
    }
  }
  return FALSE;
}
