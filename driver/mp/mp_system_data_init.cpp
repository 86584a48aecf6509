// Zeroing and filling MpSystemData before any AP is woken: the BIST list, the S3 CPU structure's
// pointers, the descriptor-table copies for the APs, the settings, the S3 table directory and the
// BSP's own block.
#include "driver/core/service_layer.h"
#include "driver/features/features.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"
#include "driver/s3/s3_cpu_data.h"
#include "driver/uefi/guids.h"

namespace {

VOID FillS3Structure(MpSystemDataRecord* Mp, UINT64 Buffer, UINT64 StackArea) {
  S3Structure->TableDirectoryAddress = reinterpret_cast<UINT64>(&Mp->TableDirectory);
  S3Structure->ThreadingSetting = PlatformByte(PlatformSecondaryThreadsOffset);
  S3Structure->StartupVector = Buffer;
  S3Structure->StackAreaAddress = StackArea;
}

VOID FillTableDirectory(MpSystemDataRecord* Mp) {
  Mp->TableDirectory.S3MsrTableAddress =
      static_cast<UINT32>(reinterpret_cast<UINT64>(Mp->S3MsrTable));
  Mp->TableDirectory.S3MtrrTableAddress =
      static_cast<UINT32>(reinterpret_cast<UINT64>(Mp->S3MtrrTable));
  Mp->TableDirectory.VirtualWireMode = PlatformDword(PlatformVirtualWireModeOffset);
}

VOID LocateOwnCpuArchProtocol(MpSystemDataRecord* Mp) {
  VOID* Interface = nullptr;
  LocateProtocolInterface(&EFI_CPU_ARCH_PROTOCOL_GUID, &Interface);
  Mp->CpuArchProtocol = reinterpret_cast<UINT64>(Interface);
}

} // namespace

// The APs cannot start without their descriptor-table copies (a null GDT is a triple fault): a
// failed allocation of one ends the start-up with its status, before any AP is woken.
EFI_STATUS InitializeMpSystemData(UINT64 Buffer, UINT64 StackArea, UINT64 Maximum) {
  MpSystemDataRecord* Mp = MpRecord();
  BootServices->SetMem(Mp, sizeof(MpSystemDataRecord), 0);
  ReadBistHob(Mp);
  FillS3Structure(Mp, Buffer, StackArea);
  EFI_STATUS Status =
      CopyDescriptorTablesForAps(&S3CpuData->ApGdtDescriptor, &S3CpuData->ApIdtDescriptor);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Mp->MpLock = 0;
  Mp->NumberOfCpus = 1;
  PlatformGetMpValues(&Mp->PlatformValue1, &Mp->PlatformValue2);
  CopySettingBytes(Mp); // SecondaryThreadsEnabled among them, from platform byte 0x00
  FillTableDirectory(Mp);
  CStateLimit = reinterpret_cast<const UINT8*>(Mp)[CStateLimitSettingOffset];
  LocateOwnCpuArchProtocol(Mp);
  Mp->MaximumNumberOfCpus = Maximum;
  Mp->BspNumber = 0;
  FillCpuDataBlock(Mp, TRUE, 0);
  Mp->CpuData[0].MicrocodeStatus = BspMicrocodeStatus;
  Mp->CpuData[0].MicrocodeRevision = BspMicrocodeRevision;
  return EFI_SUCCESS;
}
