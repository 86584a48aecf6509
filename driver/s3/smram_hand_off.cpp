// The hand-off of the CPU data to SMRAM, where the S3 resume path finds it safe from the OS. The
// driver builds the buffer, takes a destination in SMRAM, names both in SmramCpuNvs and raises
// the software SMI whose handler copies the buffer there. Nothing the SMM side returns stops
// the boot; a missing protocol skips only the steps that need it, and no SMI is raised without
// a buffer and a destination, since the handler would copy from or to address 0.
#include "driver/s3/os_hand_off.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/processor/microcode.h"
#include "driver/s3/smram_layout.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/smm_access.h"
#include "driver/uefi/protocols/smm_base.h"
#include "driver/uefi/protocols/smm_control.h"

const CHAR16 SmramCpuNvsName[] = u"SmramCpuNvs";

namespace {

struct SmramMap {
  EFI_SMRAM_DESCRIPTOR* Descriptors;
  UINTN Count;
};

VOID* Locate(const EFI_GUID* Guid) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(Guid, nullptr, &Interface))) {
    return nullptr;
  }
  return Interface;
}

// The map as the access protocol gives it. A second answer larger than the first is cut to the
// pool taken for the first, so that nothing is read past it.
SmramMap OpenSmram(EFI_SMM_ACCESS_PROTOCOL* Access) {
  SmramMap Map = {nullptr, 0};
  UINTN Size = 0;
  if (Access == nullptr) {
    return Map;
  }
  Access->GetCapabilities(Access, &Size, nullptr);
  if (Size == 0) {
    return Map;
  }
  Map.Descriptors = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocateDriverPool(Size));
  if (Map.Descriptors == nullptr) {
    return Map;
  }
  UINTN Filled = Size;
  if (EFI_ERROR(Access->GetCapabilities(Access, &Filled, Map.Descriptors))) {
    Filled = 0;
  }
  Map.Count = (Filled < Size ? Filled : Size) / sizeof(EFI_SMRAM_DESCRIPTOR);
  for (UINTN Index = 0; Index < Map.Count; Index++) {
    Access->Open(Access, Index);
  }
  return Map;
}

VOID CloseSmram(EFI_SMM_ACCESS_PROTOCOL* Access, SmramMap Map) {
  for (UINTN Index = 0; Index < Map.Count; Index++) {
    Access->Close(Access, Index);
  }
  if (Map.Descriptors != nullptr) {
    BootServices->FreePool(Map.Descriptors);
  }
}

// A page-aligned destination of T bytes inside SMRAM pool of T + 4096 bytes, or 0.
UINT64 AllocateSmramDestination(EFI_SMM_BASE_PROTOCOL* Base, UINT64 Size) {
  VOID* Pool = nullptr;
  if (Base == nullptr || EFI_ERROR(Base->SmmAllocatePool(Base, EfiRuntimeServicesData,
                                                         Size + HandOffPageSize, &Pool))) {
    return 0;
  }
  UINT64 Address = reinterpret_cast<UINT64>(Pool);
  if (Address == 0 || Address > ~0ull - (HandOffPageSize - 1)) {
    return 0;
  }
  return RoundUpToPage(Address);
}

VOID CopyRegion(UINT8* To, const SmramRegionSource& Region) {
  UINT64 Copied = Region.Source == nullptr ? 0 : Region.CopySize;
  if (Copied != 0) {
    BootServices->CopyMem(To, Region.Source, Copied);
  }
  if (Region.Size > Copied) {
    BootServices->SetMem(To + Copied, Region.Size - Copied, 0);
  }
}

VOID CopyPatches(UINT8* To, const S3CpuDataArea* Area) {
  for (UINTN Slot = 0; Slot < MicrocodeListEntryCount && Area->MicrocodeList[Slot] != 0; Slot++) {
    const VOID* Patch = reinterpret_cast<const VOID*>(Area->MicrocodeList[Slot]);
    UINT32 Size = 0;
    if (MicrocodePatchSize(static_cast<const MicrocodeHeader*>(Patch), &Size)) {
      BootServices->CopyMem(To, Patch, Size);
      To += Size;
    }
  }
}

VOID FillHandOffBuffer(UINT8* Buffer, const SmramCpuDataHeader& Header,
                       const SmramRegionSource* Regions) {
  BootServices->CopyMem(Buffer, &Header, sizeof(Header));
  for (UINTN Region = 0; Region < SmramRegionMicrocodePatches; Region++) {
    CopyRegion(Buffer + Header.RegionOffset[Region], Regions[Region]);
  }
  CopyPatches(Buffer + Header.RegionOffset[SmramRegionMicrocodePatches], S3CpuData);
}

VOID RaiseHandOffSmi(EFI_SMM_CONTROL_PROTOCOL* Control) {
  EFI_SMM_CONTROL_REGISTER Register = {0, 0};
  if (Control == nullptr || EFI_ERROR(Control->GetRegisterInfo(Control, &Register))) {
    return;
  }
  WriteIoPort8(Register.SmiDataRegister, SmramHandOffSmiData);
  INT8 Command = SmramHandOffSmiCommand;
  UINTN CommandSize = sizeof(Command);
  Control->Trigger(Control, &Command, &CommandSize, FALSE, 0);
  Control->Clear(Control, FALSE);
}

} // namespace

VOID WriteIoPort8(UINT16 Port, UINT32 Value) {
  IoWrite8(Port, static_cast<UINT8>(Value));
}

VOID HandOffCpuDataToSmram() {
  if (S3CpuData == nullptr) {
    return;
  }
  EFI_SMM_ACCESS_PROTOCOL* Access =
      static_cast<EFI_SMM_ACCESS_PROTOCOL*>(Locate(&EFI_SMM_ACCESS_PROTOCOL_GUID));
  EFI_SMM_BASE_PROTOCOL* Base =
      static_cast<EFI_SMM_BASE_PROTOCOL*>(Locate(&EFI_SMM_BASE_PROTOCOL_GUID));
  EFI_SMM_CONTROL_PROTOCOL* Control =
      static_cast<EFI_SMM_CONTROL_PROTOCOL*>(Locate(&EFI_SMM_CONTROL_PROTOCOL_GUID));
  SmramMap Map = OpenSmram(Access);

  SmramCpuDataHeader Header = {};
  Header.Guid = SmramCpuDataGuid;
  Header.S3StructureAddress = reinterpret_cast<UINT64>(S3Structure);
  BootServices->CopyMem(Header.S3Structure, S3Structure, SmramS3StructureCopySize);
  SmramRegionSource Regions[SmramRegionCount];
  DescribeSmramRegions(S3CpuData, Regions);
  UINT64 Size = LayOutSmramCpuData(Regions, &Header);

  UINT8* Buffer = static_cast<UINT8*>(AllocateDriverPool(Size));
  if (Buffer != nullptr) {
    SmramCpuNvsData Nvs = {AllocateSmramDestination(Base, Size), reinterpret_cast<UINT64>(Buffer),
                           Size};
    FillHandOffBuffer(Buffer, Header, Regions);
    RuntimeServices->SetVariable(SmramCpuNvsName, &SmramCpuDataGuid, SmramCpuNvsAttributes,
                                 sizeof(Nvs), &Nvs);
    if (Nvs.SmramDestination != 0) {
      RaiseHandOffSmi(Control);
    }
  }
  CloseSmram(Access, Map);
}
