// The APs stay parked after the hand-off. The parking page rests with BistCollect set, so that
// whatever wakes there (a late answer to the parking, a start-up IPI from other code) records its
// presence and halts in real mode with interrupts off. The MP services still run procedures on
// the APs until the OS takes over: they wake them through the boot-time wake-up buffer, which the
// parking leaves as it was, and each AP is parked again as soon as the BSP has seen it finish.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/s3/os_hand_off.h"
#include "driver/s3/s3_cpu_data.h"

namespace {

struct PresenceWatch {
  const WakeUpBufferPage* Page;
  UINT32 ApicId;
};

UINT64 PresenceRecorded(const VOID* Context) {
  const PresenceWatch* Watch = static_cast<const PresenceWatch*>(Context);
  return ReadShared32(&Watch->Page->Data.ApTable[Watch->ApicId].Number) != 0 ? 1 : 0;
}

} // namespace

UINT64 DispatchStartupVector() {
  return ApsParked ? BootStartupVector : S3Structure->StartupVector;
}

VOID ReparkAp(UINT64 ProcessorNumber) {
  MpSystemDataRecord* Mp = MpRecord();
  if (!ApsParked || Mp == nullptr || ProcessorNumber >= MaximumCpus) {
    return;
  }
  UINT64 Parking = S3Structure->StartupVector;
  WakeUpBufferPage* Page = reinterpret_cast<WakeUpBufferPage*>(Parking);
  UINT32 ApicId = ReadShared32(&Mp->CpuData[ProcessorNumber].ApicId);
  if (ApicId >= ApTableEntryCount) {
    WakeAp(ApicId, Parking); // no entry to record in; it halts all the same
    return;
  }
  WriteShared32(&Page->Data.ApTable[ApicId].Number, 0);
  WakeAp(ApicId, Parking);
  PresenceWatch Watch = {Page, ApicId};
  if (WaitForProgress(PresenceRecorded, &Watch, 1, HandOffSilenceMicroseconds) == 0) {
    ReportCpuStatusCode(CpuErrorMajor, CpuDisabledError, static_cast<UINT32>(ProcessorNumber),
                        &EFI_STANDARD_CALLER_ID_GUID, nullptr);
  }
}
