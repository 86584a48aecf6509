// The image entry point: the driver's whole start-up, one straight sequence on the BSP. Only the
// GCD refresh and the look-ups of the platform CPU protocol, the Data Hub and the metronome end it
// with an error; everything done before such a stop stays in place.
#include "driver/core/entry.h"

#include "driver/arch/descriptor_tables.h"
#include "driver/core/driver_interfaces.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"
#include "driver/mtrr/gcd_refresh.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"
#include "driver/records/string_pack.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"

namespace {

VOID ReportProgress(EFI_STATUS_CODE_VALUE Value) {
  ReportCpuStatusCode(EFI_PROGRESS_CODE, Value, 0, &EFI_STANDARD_CALLER_ID_GUID, nullptr);
}

VOID RegisterStringPack() {
  const VOID* Pack = DriverStringPack();
  if (FrameworkHii == nullptr || Pack == nullptr) {
    return;
  }
  VOID* List = BuildHiiPackageList(1, &CpuDriverProducerGuid, &Pack);
  if (List == nullptr) {
    return;
  }
  // A refused pack leaves no handle: whatever NewPack wrote then names none of the driver's
  // strings, and the records and the platform must not add strings under it.
  if (EFI_ERROR(FrameworkHii->NewPack(FrameworkHii, static_cast<EFI_HII_PACKAGES*>(List),
                                      &StringPackHandle))) {
    StringPackHandle = 0;
  }
  BootServices->FreePool(List);
}

VOID UpdateBspMicrocode() {
  BspMicrocodeStatus = UpdateMicrocode(MicrocodePatchList, &BspMicrocodeRevision, TRUE);
  ReportMicrocodeResult(0, BspMicrocodeStatus, BspMicrocodeRevision);
}

// Everything up to the S3 set-up that needs the boot services; returns an error only for the
// fatal stops.
EFI_STATUS RunDxeStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTableArgument) {
  InitializeServiceTables(ImageHandle, SystemTableArgument);
  ReportProgress(CpuProgressStart);
  FillPlatformCpuInfo();
  // From the driver's GDT on, the platform's IDT gates name selectors of the platform's GDT
  // layout, which may index other descriptors in ours: no interrupt may come in until the driver's
  // IDT is loaded. The default exception handlers below leave interrupts off in any case.
  InterruptsOff();
  LoadDriverGdt();
  InitMtrrAddressMasks();
  SetInterruptTablePointer(ExternalVectorTable);
  BuildIdt();
  RegisterDefaultExceptionHandlers(const_cast<EFI_CPU_ARCH_PROTOCOL*>(&CpuArchProtocol));
  InstallCpuArchProtocol();

  ReportProgress(CpuProgressArchProtocolInstalled);
  EFI_STATUS Status = RefreshGcdFromMtrrs();
  GcdSyncPending = 0;
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LocateProtocolInterface(&PlatformCpuProtocolGuid, &PlatformCpuProtocol);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = LocateProtocolInterface(&EFI_DATA_HUB_PROTOCOL_GUID, reinterpret_cast<VOID**>(&DataHub));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ReportProgress(CpuProgressPlatformLocated);
  CollectMicrocodePatches();
  UpdateBspMicrocode();
  Status = LocateProtocolInterface(&EFI_METRONOME_ARCH_PROTOCOL_GUID,
                                   reinterpret_cast<VOID**>(&Metronome));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  ReportProgress(CpuProgressMetronomeLocated);
  LocateProtocolInterface(&EFI_HII_PROTOCOL_GUID, reinterpret_cast<VOID**>(&FrameworkHii));
  RegisterStringPack();
  // The registration key is required by RegisterProtocolNotify; SmmBaseNotify looks the protocol
  // up without it.
  RegisterProtocolCallback(&EFI_SMM_BASE_PROTOCOL_GUID, TPL_CALLBACK, SmmBaseNotify, nullptr,
                           &SmmBaseRegistration);
  return EFI_SUCCESS;
}

} // namespace

EFIAPI VOID SmmBaseNotify(EFI_EVENT, VOID*) {
  VOID* Interface = nullptr;
  LocateProtocolInterface(&EFI_SMM_BASE_PROTOCOL_GUID, &Interface);
  SmmBase = static_cast<EFI_SMM_BASE_PROTOCOL*>(Interface);
}

extern "C" EFIAPI EFI_STATUS _ModuleEntryPoint(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE* SystemTableArgument) {
  InitializeServicePointers(ImageHandle, SystemTableArgument);
  if (ImageHandle != nullptr) {
    EFI_STATUS Status = RunDxeStartup(ImageHandle, SystemTableArgument);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  // Without an image handle no boot services are known and this report goes nowhere.
  ReportProgress(CpuProgressBeforeS3Setup);
  EFI_STATUS AreaStatus = AllocateS3CpuDataArea(ImageHandle, SystemTableArgument);
  // Without the S3 CPU data area, which holds MpSystemData, the MP start-up never runs.
  if (ImageHandle != nullptr && S3CpuData == nullptr) {
    ReportCpuStatusCode(CpuErrorMajor, CpuMpStartupFailed,
                        static_cast<UINT32>(AreaStatus & 0xFFFFFFFF), &EFI_STANDARD_CALLER_ID_GUID,
                        nullptr);
  }
  if (ImageHandle != nullptr) {
    ReportProgress(CpuProgressEnd);
  }
  return EFI_SUCCESS;
}
