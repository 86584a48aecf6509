// The hand-off of the CPU data to SMRAM, where the S3 resume path finds it safe from the OS. The
// driver builds the buffer, takes a destination in SMRAM, names both in SmramCpuNvs and raises
// the software SMI whose handler copies the buffer there.
//
// SmramCpuNvs and the buffer lie in ordinary memory: to the SMM side they are outside input that
// any code could have written or may change while the handler runs. The handler must copy the
// header and the buffer into SMRAM before it checks them, check only its copy (GUID, offsets and
// sizes adding up to T), accept the hand-off once per boot and only before SMRAM is locked, and
// copy only to the destination it handed out for it.
//
// SMRAM is opened only around the SMM base calls that may need it (taking and giving back the
// destination), and only the regions that were closed and not locked; those are closed again
// right after. A step that fails is reported with its own error code and undoes what the steps
// before it took; no SMI is raised unless SmramCpuNvs was written. After the SMI the buffer is
// cleared: it holds the S3 tables and descriptor-table addresses, and becomes the OS's memory.
#include "driver/s3/os_hand_off.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/processor/microcode.h"
#include "driver/s3/smram_layout.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/smm_access.h"
#include "driver/uefi/protocols/smm_base.h"
#include "driver/uefi/protocols/smm_control.h"

const CHAR16 SmramCpuNvsName[] = u"SmramCpuNvs";

namespace {

struct SmmProtocols {
  EFI_SMM_ACCESS_PROTOCOL* Access;
  EFI_SMM_BASE_PROTOCOL* Base;
  EFI_SMM_CONTROL_PROTOCOL* Control;
};

// The instances of CpuHandOffSmmProtocolMissing.
constexpr UINT32 MissingSmmAccess = 1;
constexpr UINT32 MissingSmmBase = 2;
constexpr UINT32 MissingSmmControl = 3;

// In the driver's copy of the SMRAM map, a region the driver opened itself is marked with this
// state alone, and every other region with 0, so that only those are closed again.
constexpr UINT64 OpenedHere = EFI_SMRAM_OPEN;

struct SmramMap {
  EFI_SMRAM_DESCRIPTOR* Descriptors;
  UINTN Count;
};

VOID ReportHandOffError(EFI_STATUS_CODE_VALUE Value, UINT32 Instance) {
  ReportCpuStatusCode(CpuErrorMajor, Value, Instance, &EFI_STANDARD_CALLER_ID_GUID, nullptr);
}

VOID* LocateOrReportMissing(const EFI_GUID* Guid, UINT32 MissingInstance, BOOLEAN* AllFound) {
  VOID* Interface = nullptr;
  if (EFI_ERROR(LocateProtocolInterface(Guid, &Interface)) || Interface == nullptr) {
    ReportHandOffError(CpuHandOffSmmProtocolMissing, MissingInstance);
    *AllFound = FALSE;
    return nullptr;
  }
  return Interface;
}

// All three protocols, or FALSE after reporting each one that is absent.
BOOLEAN LocateSmmProtocols(SmmProtocols* Smm) {
  BOOLEAN AllFound = TRUE;
  Smm->Access = static_cast<EFI_SMM_ACCESS_PROTOCOL*>(
      LocateOrReportMissing(&EFI_SMM_ACCESS_PROTOCOL_GUID, MissingSmmAccess, &AllFound));
  Smm->Base = static_cast<EFI_SMM_BASE_PROTOCOL*>(
      LocateOrReportMissing(&EFI_SMM_BASE_PROTOCOL_GUID, MissingSmmBase, &AllFound));
  Smm->Control = static_cast<EFI_SMM_CONTROL_PROTOCOL*>(
      LocateOrReportMissing(&EFI_SMM_CONTROL_PROTOCOL_GUID, MissingSmmControl, &AllFound));
  return AllFound;
}

// The map as the access protocol gives it, in pool of the driver's. A second answer larger than
// the first is cut to the pool taken for the first, so that nothing is read past it. An empty
// map is no failure: there is nothing to open.
BOOLEAN ReadSmramMap(EFI_SMM_ACCESS_PROTOCOL* Access, SmramMap* Map) {
  *Map = {nullptr, 0};
  UINTN Size = 0;
  Access->GetCapabilities(Access, &Size, nullptr);
  if (Size == 0) {
    return TRUE;
  }
  Map->Descriptors = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocateDriverPool(Size));
  if (Map->Descriptors == nullptr) {
    ReportHandOffError(CpuHandOffBufferPoolFailed, 0);
    return FALSE;
  }
  UINTN Filled = Size;
  if (EFI_ERROR(Access->GetCapabilities(Access, &Filled, Map->Descriptors))) {
    Filled = 0;
  }
  Map->Count = (Filled < Size ? Filled : Size) / sizeof(EFI_SMRAM_DESCRIPTOR);
  return TRUE;
}

VOID FreeSmramMap(SmramMap* Map) {
  if (Map->Descriptors != nullptr) {
    BootServices->FreePool(Map->Descriptors);
  }
  *Map = {nullptr, 0};
}

// Opens the regions that are closed and not locked, marking in the map copy those it opened. A
// region open already stays as it is; a locked one is not touched.
VOID OpenClosedRegions(EFI_SMM_ACCESS_PROTOCOL* Access, SmramMap* Map) {
  for (UINTN Index = 0; Index < Map->Count; Index++) {
    UINT64 State = Map->Descriptors[Index].RegionState;
    BOOLEAN Closed = (State & EFI_SMRAM_CLOSED) != 0 && (State & EFI_SMRAM_OPEN) == 0;
    BOOLEAN Ours = Closed && (State & EFI_SMRAM_LOCKED) == 0;
    Map->Descriptors[Index].RegionState = 0;
    if (!Ours) {
      continue;
    }
    if (EFI_ERROR(Access->Open(Access, Index))) {
      ReportHandOffError(CpuHandOffSmramOpenFailed, static_cast<UINT32>(Index));
      continue;
    }
    Map->Descriptors[Index].RegionState = OpenedHere;
  }
}

VOID CloseOpenedRegions(EFI_SMM_ACCESS_PROTOCOL* Access, SmramMap* Map) {
  for (UINTN Index = 0; Index < Map->Count; Index++) {
    if (Map->Descriptors[Index].RegionState != OpenedHere) {
      continue;
    }
    Map->Descriptors[Index].RegionState = 0;
    if (EFI_ERROR(Access->Close(Access, Index))) {
      ReportHandOffError(CpuHandOffSmramCloseFailed, static_cast<UINT32>(Index));
    }
  }
}

// SMRAM pool of Size bytes, taken with SMRAM open only for the call; null when it was refused.
VOID* AllocateSmramPool(const SmmProtocols& Smm, UINT64 Size) {
  SmramMap Map;
  if (!ReadSmramMap(Smm.Access, &Map)) {
    return nullptr;
  }
  OpenClosedRegions(Smm.Access, &Map);
  VOID* Pool = nullptr;
  EFI_STATUS Status = Smm.Base->SmmAllocatePool(Smm.Base, EfiRuntimeServicesData, Size, &Pool);
  CloseOpenedRegions(Smm.Access, &Map);
  FreeSmramMap(&Map);
  return EFI_ERROR(Status) ? nullptr : Pool;
}

VOID FreeSmramPool(const SmmProtocols& Smm, VOID* Pool) {
  SmramMap Map;
  if (!ReadSmramMap(Smm.Access, &Map)) {
    return;
  }
  OpenClosedRegions(Smm.Access, &Map);
  Smm.Base->SmmFreePool(Smm.Base, Pool);
  CloseOpenedRegions(Smm.Access, &Map);
  FreeSmramMap(&Map);
}

// The page-aligned destination of T bytes inside SMRAM pool of T + 4096 bytes; its pool is
// given back, and 0 returned, when the pool is refused or cannot hold a page-aligned T.
UINT64 AllocateSmramDestination(const SmmProtocols& Smm, UINT64 Size, VOID** Pool) {
  *Pool = AllocateSmramPool(Smm, Size + HandOffPageSize);
  UINT64 Address = reinterpret_cast<UINT64>(*Pool);
  if (Address != 0 && Address <= ~0ull - (Size + HandOffPageSize)) {
    return RoundUpToPage(Address);
  }
  if (*Pool != nullptr) {
    FreeSmramPool(Smm, *Pool);
    *Pool = nullptr;
  }
  ReportHandOffError(CpuHandOffSmramPoolFailed, 0);
  return 0;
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

// Removes SmramCpuNvs when it has other attributes than the hand-off writes (one planted
// non-volatile by earlier code would make every write fail). FALSE when it stays.
BOOLEAN DeleteStaleSmramCpuNvs() {
  UINT32 Attributes = 0;
  SmramCpuNvsData Old;
  UINTN Size = sizeof(Old);
  EFI_STATUS Status =
      RuntimeServices->GetVariable(SmramCpuNvsName, &SmramCpuDataGuid, &Attributes, &Size, &Old);
  if ((Status != EFI_SUCCESS && Status != EFI_BUFFER_TOO_SMALL) ||
      Attributes == SmramCpuNvsAttributes) {
    return TRUE; // none there, or one the write replaces
  }
  if (EFI_ERROR(RuntimeServices->SetVariable(SmramCpuNvsName, &SmramCpuDataGuid, Attributes, 0,
                                             nullptr))) {
    ReportHandOffError(CpuHandOffStaleVariableKept, Attributes);
    return FALSE;
  }
  return TRUE;
}

BOOLEAN WriteSmramCpuNvs(const SmramCpuNvsData& Nvs) {
  if (!DeleteStaleSmramCpuNvs()) {
    return FALSE;
  }
  if (EFI_ERROR(RuntimeServices->SetVariable(SmramCpuNvsName, &SmramCpuDataGuid,
                                             SmramCpuNvsAttributes, sizeof(Nvs), &Nvs))) {
    ReportHandOffError(CpuHandOffVariableNotWritten, 0);
    return FALSE;
  }
  return TRUE;
}

VOID DeleteSmramCpuNvs() {
  RuntimeServices->SetVariable(SmramCpuNvsName, &SmramCpuDataGuid, SmramCpuNvsAttributes, 0,
                               nullptr);
}

BOOLEAN RaiseHandOffSmi(EFI_SMM_CONTROL_PROTOCOL* Control) {
  EFI_SMM_CONTROL_REGISTER Register = {0, 0};
  if (EFI_ERROR(Control->GetRegisterInfo(Control, &Register))) {
    ReportHandOffError(CpuHandOffSmiNotRaised, 0);
    return FALSE;
  }
  WriteIoPort8(Register.SmiDataRegister, SmramHandOffSmiData);
  INT8 Command = SmramHandOffSmiCommand;
  UINTN CommandSize = sizeof(Command);
  EFI_STATUS Status = Control->Trigger(Control, &Command, &CommandSize, FALSE, 0);
  Control->Clear(Control, FALSE);
  if (EFI_ERROR(Status)) {
    ReportHandOffError(CpuHandOffSmiNotRaised, 0);
    return FALSE;
  }
  return TRUE;
}

// The SMM side takes the buffer while the SMI runs; after it the buffer has served.
BOOLEAN HandOffBuffer(const SmmProtocols& Smm, UINT8* Buffer, UINT64 Size) {
  VOID* Pool = nullptr;
  SmramCpuNvsData Nvs = {AllocateSmramDestination(Smm, Size, &Pool),
                         reinterpret_cast<UINT64>(Buffer), Size};
  if (Nvs.SmramDestination == 0) {
    return FALSE;
  }
  if (!WriteSmramCpuNvs(Nvs)) {
    FreeSmramPool(Smm, Pool);
    return FALSE;
  }
  if (!RaiseHandOffSmi(Smm.Control)) {
    DeleteSmramCpuNvs();
    FreeSmramPool(Smm, Pool);
    return FALSE;
  }
  BootServices->SetMem(Buffer, Size, 0);
  return TRUE;
}

} // namespace

VOID WriteIoPort8(UINT16 Port, UINT32 Value) {
  IoWrite8(Port, static_cast<UINT8>(Value));
}

BOOLEAN HandOffCpuDataToSmram() {
  SmmProtocols Smm;
  if (S3CpuData == nullptr || !LocateSmmProtocols(&Smm)) {
    return FALSE;
  }
  SmramCpuDataHeader Header = {};
  Header.Guid = SmramCpuDataGuid;
  Header.S3StructureAddress = reinterpret_cast<UINT64>(S3Structure);
  BootServices->CopyMem(Header.S3Structure, S3Structure, SmramS3StructureCopySize);
  SmramRegionSource Regions[SmramRegionCount];
  DescribeSmramRegions(S3CpuData, Regions);
  UINT64 Size = LayOutSmramCpuData(Regions, &Header);

  UINT8* Buffer = static_cast<UINT8*>(AllocateDriverPool(Size));
  if (Buffer == nullptr) {
    ReportHandOffError(CpuHandOffBufferPoolFailed, 0);
    return FALSE;
  }
  FillHandOffBuffer(Buffer, Header, Regions);
  if (!HandOffBuffer(Smm, Buffer, Size)) {
    BootServices->FreePool(Buffer);
    return FALSE;
  }
  return TRUE;
}
