// Enabling and disabling APs: the state change under the AP's StateLock, the cause that the
// processor status reads, and the minor error status code that reports every disabling.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_enable.h"
#include "driver/mp/ap_mtrr_sync.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/shared_field.h"
#include "driver/uefi/guids.h"

namespace {

// How long EnableDisableAP waits for an AP it enables to take the current MTRRs.
constexpr UINT64 EnableApMicroseconds = 100000;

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

VOID NotePreparedProcessors() {
  MpSystemDataRecord* Record = MpRecord();
  for (UINT64 Number = 0; BelowCpuCount(Number, Record->NumberOfCpus); Number++) {
    PreparedAtStartup[Number] = CpuDataState(Number) != CpuStateDisabled;
  }
}

namespace {

// A disabled AP may still run a procedure it was handed before it was disabled, or still count in
// a request that has not collected it: it must be done with those first.
BOOLEAN StillHeld(UINT64 ProcessorNumber) {
  return ReadShared64(&CpuDataOf(ProcessorNumber)->Procedure) != 0 ||
         ApRequests[ProcessorNumber].Kind != ApRequestNone;
}

// The AP takes the BSP's current MTRRs before it is offered for work. One that does not answer
// in time is disabled again, as the start-up gives up an AP, and the enabling refused.
EFI_STATUS BringEnabledApCurrent(UINT64 ProcessorNumber) {
  EFI_STATUS Status = BeginExclusiveMpCall();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  SetApEnabled(ProcessorNumber, TRUE, 0);
  Status =
      RunProcedureOnAp(LoadCurrentMtrrs, ProcessorNumber, nullptr, EnableApMicroseconds, nullptr);
  if (EFI_ERROR(Status)) {
    SetApEnabled(ProcessorNumber, FALSE, DisableCauseFailedToStart);
    Status = EFI_UNSUPPORTED;
  }
  EndExclusiveMpCall();
  return Status;
}

// Enabling brings a disabled AP to the state every other enabled AP is in: it went through the
// start-up (microcode, MTRRs, local APIC, features) and holds the current MTRRs. An AP the
// start-up gave up, or that failed its self-test, never got that far and is refused with
// EFI_UNSUPPORTED; one still busy with earlier work with EFI_NOT_READY. An enabled AP stays in
// whatever state it is in. Either way it has no disable cause any more.
EFI_STATUS EnableAp(UINT64 ProcessorNumber) {
  MpSystemDataRecord* Record = MpRecord();
  if (LockedCpuDataState(ProcessorNumber) != CpuStateDisabled) {
    WriteShared32(&Record->DisableCause[ProcessorNumber], 0);
    return EFI_SUCCESS;
  }
  if (!PreparedAtStartup[ProcessorNumber]) {
    return EFI_UNSUPPORTED;
  }
  if (StillHeld(ProcessorNumber)) {
    return EFI_NOT_READY;
  }
  if (!HoldsCurrentMtrrs(ProcessorNumber)) {
    return BringEnabledApCurrent(ProcessorNumber);
  }
  return SetApEnabled(ProcessorNumber, TRUE, 0);
}

} // namespace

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
// block's field after Flags is SecondaryThread (see CpuDataBlock). A refused enabling changes
// nothing, the health record included.
EFIAPI EFI_STATUS EnableDisableAP(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber,
                                  BOOLEAN NewAPState, EFI_MP_HEALTH* HealthState) {
  if (EFI_ERROR(CheckCalledOnBsp())) {
    return EFI_DEVICE_ERROR;
  }
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= ReadShared64(&Record->NumberOfCpus) ||
      ProcessorNumber >= MaximumCpus || ProcessorNumber == ReadShared64(&Record->BspNumber)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = NewAPState ? EnableAp(ProcessorNumber)
                                 : SetApEnabled(ProcessorNumber, FALSE, DisableCauseByCaller);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (HealthState != nullptr) {
    EFI_MP_HEALTH Health = *HealthState;
    WriteShared32(&Record->CpuData[ProcessorNumber].HealthFlags, Health.Flags);
    HealthTestStatus[ProcessorNumber] = Health.TestStatus;
  }
  return EFI_SUCCESS;
}
