// Allocation of the S3 CPU data area at driver entry: the pointers into it, the microcode list as
// it stands now, the registration of the multiprocessor start-up, and the variable that tells the
// S3 resume path where the area is.
#include "driver/s3/s3_cpu_data.h"

#include "driver/core/service_layer.h"
#include "driver/mp/mp_startup.h"
#include "driver/processor/microcode.h"
#include "driver/uefi/protocols/generic_memory_test.h"

const CHAR16 AcpiGlobalVariableName[] = u"AcpiGlobalVariable";

namespace {

VOID CopyMicrocodeList(S3CpuDataArea* Area) {
  if (MicrocodePatchList == nullptr) {
    return; // no list was collected: the copy stays all 0
  }
  BootServices->CopyMem(Area->MicrocodeList, MicrocodePatchList, sizeof(Area->MicrocodeList));
}

VOID SetAreaPointers(S3CpuDataArea* Area) {
  S3CpuStructure* Structure = &Area->Structure;
  Structure->TableDirectoryAddress = reinterpret_cast<UINT64>(&Area->MpData.TableDirectory);
  Structure->Reserved01 = 0;
  Structure->MicrocodeListAddress = reinterpret_cast<UINT64>(Area->MicrocodeList);
  Structure->GdtrAddress = reinterpret_cast<UINT64>(&Area->ApGdtDescriptor);
  Structure->IdtrAddress = reinterpret_cast<UINT64>(&Area->ApIdtDescriptor);
}

} // namespace

EFI_STATUS AllocateS3CpuDataArea(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  if (ImageHandle == nullptr || BootServices == nullptr || RuntimeServices == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_PHYSICAL_ADDRESS Address = 0;
  EFI_STATUS Status = AllocateAcpiNvsBelow4G(sizeof(S3CpuDataArea), &Address);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  S3CpuDataArea* Area = reinterpret_cast<S3CpuDataArea*>(Address);
  BootServices->SetMem(Area, sizeof(S3CpuDataArea), 0);
  MpSystemData = reinterpret_cast<UINT8*>(&Area->MpData);
  S3Structure = &Area->Structure;
  S3CpuData = Area;
  CopyMicrocodeList(Area);
  SetAreaPointers(Area);

  VOID* Registration = nullptr;
  RegisterProtocolCallback(&EFI_GENERIC_MEMORY_TEST_PROTOCOL_GUID, TPL_CALLBACK, MpStartupNotify,
                           nullptr, &Registration);

  UINT64 AreaAddress = Address;
  return RuntimeServices->SetVariable(AcpiGlobalVariableName, &AcpiGlobalVariableGuid,
                                      AcpiGlobalVariableAttributes, sizeof(AreaAddress),
                                      &AreaAddress);
}
