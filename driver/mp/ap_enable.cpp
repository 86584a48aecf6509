// Enabling and disabling APs: the state change under the AP's StateLock, the cause that the
// processor status reads, and the minor error status code that reports every disabling.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/mp_services.h"
#include "driver/mp/shared_field.h"
#include "driver/uefi/guids.h"

UINT32 HealthTestStatus[MaximumCpus];

namespace {

// EFI_COMPUTING_UNIT_CPU_DISABLED_ERROR_DATA after its header (naturally aligned, as the header
// is 20 bytes of 4-byte alignment): the cause, the software-disabled
// flag and the three bytes that complete the 8 the header announces.
struct CpuDisabledErrorData {
  EFI_STATUS_CODE_DATA Header;
  UINT32 Cause;
  UINT8 SoftwareDisabled;
  UINT8 Reserved[3];
};
static_assert(sizeof(CpuDisabledErrorData) == StatusCodeDataHeaderSize + DisableCauseDataSize);
static_assert(offsetof(CpuDisabledErrorData, Cause) == 0x14);
static_assert(offsetof(CpuDisabledErrorData, SoftwareDisabled) == 0x18);

VOID ReportDisabled(UINT64 ProcessorNumber, UINT32 Cause) {
  CpuDisabledErrorData Data = {};
  Data.Header.HeaderSize = StatusCodeDataHeaderSize;
  Data.Header.Size = DisableCauseDataSize;
  Data.Header.Type = EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  Data.Cause = Cause;
  Data.SoftwareDisabled = 1;
  ReportCpuStatusCode(CpuErrorMinor, CpuDisabledError, static_cast<UINT32>(ProcessorNumber),
                      &EFI_STANDARD_CALLER_ID_GUID, &Data.Header);
}

} // namespace

// The state is set whatever it was: the callers decide which processors may change.
EFI_STATUS SetApEnabled(UINT64 ProcessorNumber, BOOLEAN Enable, UINT32 Cause) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= MaximumCpus) {
    return EFI_SUCCESS;
  }
  WriteShared32(&Record->DisableCause[ProcessorNumber], Cause);
  if (Enable) {
    SetCpuDataState(ProcessorNumber, CpuStateIdle);
    return EFI_SUCCESS;
  }
  SetCpuDataState(ProcessorNumber, CpuStateDisabled);
  ReportDisabled(ProcessorNumber, Cause);
  return EFI_SUCCESS;
}

// Like the start-up's treatment of an AP that never finished: disabled with the cause "failed to
// start" and reported as a major error, so that nothing is handed to it again.
VOID GiveUpAp(UINT64 ProcessorNumber) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= MaximumCpus) {
    return;
  }
  SetCpuDataState(ProcessorNumber, CpuStateDisabled);
  WriteShared32(&Record->DisableCause[ProcessorNumber], DisableCauseFailedToStart);
  ReportCpuStatusCode(CpuErrorMajor, CpuDisabledError, static_cast<UINT32>(ProcessorNumber),
                      &EFI_STANDARD_CALLER_ID_GUID, nullptr);
}

// On an AP that stops in the exception handler: it will not answer again until an INIT, so it is
// given up as a silent AP is, and reported unless it was given up already (an AP that stops in its
// start-up procedure is still marked as awaited, and the BSP reports it with the others).
VOID GiveUpCallingAp() {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    return;
  }
  UINTN Number = 0;
  WhoAmI(nullptr, &Number);
  if (Number >= ReadShared64(&Record->NumberOfCpus) || Number >= MaximumCpus ||
      Number == ReadShared64(&Record->BspNumber)) {
    return;
  }
  UINT32 Before = ChangeCpuDataStateUnless(Number, CpuStateDisabled, CpuStateDisabled);
  if (Before == CpuStateDisabled &&
      ReadShared32(&Record->DisableCause[Number]) == DisableCauseFailedToStart) {
    return;
  }
  GiveUpAp(Number);
}

// The health record is copied in two halves: Flags into the block, TestStatus beside it, since the
// block's field after Flags is SecondaryThread (see CpuDataBlock).
EFIAPI EFI_STATUS EnableDisableAP(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber,
                                  BOOLEAN NewAPState, EFI_MP_HEALTH* HealthState) {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= ReadShared64(&Record->NumberOfCpus) ||
      ProcessorNumber >= MaximumCpus || ProcessorNumber == ReadShared64(&Record->BspNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  SetApEnabled(ProcessorNumber, NewAPState, DisableCauseByCaller);
  if (HealthState != nullptr) {
    EFI_MP_HEALTH Health = *HealthState;
    WriteShared32(&Record->CpuData[ProcessorNumber].HealthFlags, Health.Flags);
    HealthTestStatus[ProcessorNumber] = Health.TestStatus;
  }
  return EFI_SUCCESS;
}
