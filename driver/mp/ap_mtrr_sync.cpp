// Handing the BSP's MTRRs on to the APs, and keeping track of which ones still need them.
#include "driver/mp/ap_mtrr_sync.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/shared_field.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/uefi/guids.h"

namespace {

BOOLEAN FreeForWork(UINT64 Number) {
  return LockedCpuDataState(Number) == CpuStateIdle && ApRequests[Number].Kind == ApRequestNone;
}

} // namespace

VOID SaveMtrrsForAps() {
  SpinLockAcquire(&MtrrRecordLock);
  SaveMtrrs();
  WriteShared64(&MtrrRecordGeneration, ReadShared64(&MtrrRecordGeneration) + 1);
  SpinLockRelease(&MtrrRecordLock);
}

VOID BringOwnMtrrsCurrent(UINT64 ProcessorNumber) {
  if (ProcessorNumber >= MaximumCpus) {
    return;
  }
  SpinLockAcquire(&MtrrRecordLock);
  UINT64 Current = ReadShared64(&MtrrRecordGeneration);
  if (ReadShared64(&LoadedMtrrGeneration[ProcessorNumber]) != Current) {
    LoadSavedMtrrs(nullptr);
    WriteShared64(&LoadedMtrrGeneration[ProcessorNumber], Current);
  }
  SpinLockRelease(&MtrrRecordLock);
}

BOOLEAN HoldsCurrentMtrrs(UINT64 ProcessorNumber) {
  return ProcessorNumber < MaximumCpus && ReadShared64(&LoadedMtrrGeneration[ProcessorNumber]) ==
                                              ReadShared64(&MtrrRecordGeneration);
}

EFIAPI VOID LoadCurrentMtrrs(VOID*) {
  UINTN Number = 0;
  WhoAmI(nullptr, &Number);
  BringOwnMtrrsCurrent(Number);
}

VOID HandMtrrsToAps() {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    return;
  }
  SaveMtrrsForAps();
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    // An AP that a background request handed work meanwhile may hold them already.
    if (Number == Record->BspNumber || HoldsCurrentMtrrs(Number)) {
      continue;
    }
    if (FreeForWork(Number)) {
      RunProcedureOnAp(LoadCurrentMtrrs, Number, nullptr, 0, nullptr);
    } else if (LockedCpuDataState(Number) == CpuStateBusy) {
      ReportCpuStatusCode(CpuErrorMinor, CpuMtrrsNotLoaded, static_cast<UINT32>(Number),
                          &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    }
  }
}
