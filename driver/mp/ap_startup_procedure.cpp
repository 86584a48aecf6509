// What each AP runs once at start-up, called by the start-up code. The APs are woken together and
// queue on MpLock, so each takes the microcode update, the BSP's MTRRs and its local APIC set-up
// one at a time, then describes itself in its own block. An AP never calls a boot service: those
// belong to the BSP.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"
#include "driver/s3/s3_cpu_data.h"

namespace {

// The platform's setting at protocol byte 0x20: not 0 leaves the third-level cache enabled. The
// disable bit exists on family 0x0F processors only; elsewhere nothing is written.
VOID ProgramThirdLevelCache() {
  SetMiscEnableBit(PlatformByte(PlatformMiscEnableBit6Offset) != 0 ? FALSE : TRUE,
                   MiscEnableThirdLevelCacheDisable);
}

} // namespace

EFIAPI VOID ApStartupProcedure() {
  MpSystemDataRecord* Mp = MpRecord();
  SpinLockAcquire(&Mp->MpLock);
  WriteShared32(&MpLockHolder, StartupApicId() + 1);
  UINT32 Revision = 0;
  // The list copy in the S3 data area: the APs and the S3 resume path read the same one.
  EFI_STATUS MicrocodeStatus = UpdateMicrocode(S3CpuData->MicrocodeList, &Revision, FALSE);
  LoadSavedMtrrs(nullptr);
  ProgramVirtualWireMode(FALSE);
  if (!IsSecondaryThread() && HasThirdLevelCache()) {
    ProgramThirdLevelCache();
  }
  // A processor that holds no number of its own describes nothing and is not counted: the BSP
  // waits only for the processors it numbered.
  UINT64 Number = 0;
  UINT32 Bist = 0;
  if (FindOwnProcessorNumber(Mp, &Number, &Bist) && !EFI_ERROR(FillCpuDataBlock(Mp, FALSE, 0))) {
    CpuDataBlock* Block = &Mp->CpuData[Number];
    Block->MicrocodeStatus = MicrocodeStatus;
    Block->MicrocodeRevision = Revision;
    WriteShared64(&ApInitCount, ReadShared64(&ApInitCount) + 1);
  }
  WriteShared32(&MpLockHolder, 0);
  SpinLockRelease(&Mp->MpLock);
}
