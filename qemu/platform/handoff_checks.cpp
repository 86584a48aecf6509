// The hand-off checks read the driver's records by the offsets of their stored formats, written
// here from those formats rather than taken from the driver's headers, so that an offset that is
// wrong on one side shows. Nothing is read at an address the driver left without first finding it
// in the platform's memory map.
#include "qemu/platform/handoff_checks.h"

#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/status_code.h"
#include "qemu/platform/check_log.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/hardware.h"
#include "qemu/platform/memory_map.h"
#include "qemu/platform/platform_tables.h"
#include "qemu/platform/serial_log.h"
#include "qemu/platform/status_code.h"
#include "qemu/platform/time_base.h"

namespace {

// The S3 CPU data area, whose address AcpiGlobalVariable holds, and the S3 CPU structure in it.
constexpr UINT64 AreaSize = 38152;
constexpr UINT64 S3StructureOffset = 52;
constexpr UINT64 StartupVectorOffset = 0x02; // in the structure

// A wake-up page: the owners of the processor numbers, and the start-up data at 0xC00.
constexpr UINT64 PageSize = 0x1000;
constexpr UINT64 NumberOwnerOffset = 0xBBC;
constexpr UINT64 ApProcedureOffset = 0xC18;
constexpr UINT64 BufferStartOffset = 0xC34;
constexpr UINT64 BistCollectOffset = 0xC3C;
constexpr UINT64 ApTableOffset = 0xC40; // {32-bit number, 32-bit BIST} by APIC ID
constexpr UINT64 ApTableEntrySize = 8;
constexpr UINT64 ApTableEntries = 64;
constexpr UINT64 LowMemoryLimit = 0xA0000;
constexpr UINTN LowPages = LowMemoryLimit / PageSize;
constexpr UINT64 ParkingPages = 2;

constexpr UINTN VariableReadSize = 64; // SmramCpuNvs has 24 bytes; room for a larger one

const CHAR16 AcpiGlobalVariableText[] = u"AcpiGlobalVariable";
const CHAR16 SmramCpuNvsText[] = u"SmramCpuNvs";

constexpr EFI_STATUS_CODE_TYPE ErrorCodeMajor = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_VALUE ProcessorDisabled =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_DISABLED;
// The SMRAM hand-off's report of a protocol it needs and does not find, one per protocol:
// instance 1 SMM access, 2 SMM base, 3 SMM control. This platform has none of them.
constexpr EFI_STATUS_CODE_VALUE SmmProtocolMissing =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_SUBCLASS_SPECIFIC | 0x30;
constexpr UINT32 SmmProtocolCount = 3;

// The trigger's interface is never used; its presence is what counts.
UINT8 TriggerInterface[2];

template <typename T> T ReadAt(UINT64 Address) {
  T Value;
  __builtin_memcpy(&Value, reinterpret_cast<const void*>(Address), sizeof(T));
  return Value;
}

// Whether [Address, Address + Size) is memory some owner took (not free RAM, not outside RAM).
bool AllocatedMemory(UINT64 Address, UINT64 Size) {
  if (Address == 0 || Address + Size < Address) {
    return false;
  }
  for (UINT64 Page = Address & ~(PageSize - 1); Page < Address + Size; Page += PageSize) {
    EFI_MEMORY_TYPE Type = MemoryTypeAt(Page);
    if (Type == EfiMaxMemoryType || Type == EfiConventionalMemory) {
      return false;
    }
  }
  return true;
}

struct SmramCpuNvs {
  UINT32 Attributes;
  UINTN Size;
  UINT64 Destination;
  UINT64 Buffer;
  UINT64 BufferSize;
};

// What the platform sees of the driver's hand-off at one moment.
struct HandOffView {
  UINT64 StartupVector;
  EFI_MEMORY_TYPE LowMemory[LowPages];
  bool NvsFound;
  SmramCpuNvs Nvs;
  UINTN NvsWrites;
};

void ReadSmramCpuNvs(HandOffView* View) {
  UINT8 Data[VariableReadSize] = {};
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  View->NvsFound =
      !EFI_ERROR(PlatformGetVariable(SmramCpuNvsText, &SmramCpuDataGuid, &Attributes, &Size, Data));
  View->Nvs = {Attributes, Size, ReadAt<UINT64>(reinterpret_cast<UINT64>(Data)),
               ReadAt<UINT64>(reinterpret_cast<UINT64>(Data) + 8),
               ReadAt<UINT64>(reinterpret_cast<UINT64>(Data) + 16)};
  View->NvsWrites = VariableWrites(SmramCpuNvsText, SmramCpuDataGuid);
}

void Observe(UINT64 Structure, HandOffView* View) {
  View->StartupVector = ReadAt<UINT64>(Structure + StartupVectorOffset);
  for (UINTN Page = 0; Page < LowPages; Page++) {
    View->LowMemory[Page] = MemoryTypeAt(Page * PageSize);
  }
  ReadSmramCpuNvs(View);
}

// The pages below 640 KiB that became reserved between the two views must be exactly the two
// parking pages, the parking buffer the first of them.
void CheckParkingPages(const HandOffView& Before, const HandOffView& After, UINT64 Parking) {
  UINTN Reserved = 0;
  bool OnlyParkingPages = true;
  for (UINTN Page = 0; Page < LowPages; Page++) {
    if (After.LowMemory[Page] == EfiReservedMemoryType &&
        Before.LowMemory[Page] != EfiReservedMemoryType) {
      Reserved++;
      UINT64 Address = Page * PageSize;
      OnlyParkingPages =
          OnlyParkingPages && Address >= Parking && Address < Parking + ParkingPages * PageSize;
    }
  }
  Check("handoff_parking_page_aligned_below_640kib",
        Parking != 0 && Parking % PageSize == 0 && Parking + PageSize <= LowMemoryLimit,
        LowMemoryLimit, Parking);
  Check("handoff_parking_page_is_not_the_wake_up_buffer", Parking != Before.StartupVector,
        Before.StartupVector, Parking);
  Check("handoff_two_parking_pages_reserved_below_0x9ffff",
        Reserved == ParkingPages && OnlyParkingPages, ParkingPages,
        OnlyParkingPages ? Reserved : ~UINT64(0));
}

// The parking page's start-up data as it rests after the hand-off: BistCollect set, so that an
// AP woken there records its presence and halts in real mode; the procedure through which the
// boot-time buffer runs requests, the page's own address, and every AP's number where the
// start-up code looks it up (by APIC ID) with its owner recorded.
void CheckParkingStartupData(UINT64 Parking, UINT64 BootBuffer, const HandOffProcessors& Cpus) {
  UINT32 BistCollect = ReadAt<UINT32>(Parking + BistCollectOffset);
  UINT64 Procedure = ReadAt<UINT64>(Parking + ApProcedureOffset);
  UINT32 BufferStart = ReadAt<UINT32>(Parking + BufferStartOffset);
  UINT64 BootProcedure = ReadAt<UINT64>(BootBuffer + ApProcedureOffset);
  LogBegin("handoff_parking_page");
  LogHex("address", Parking);
  LogHex("boot_wake_up_buffer", BootBuffer);
  LogHex("ap_procedure", Procedure);
  LogHex("boot_ap_procedure", BootProcedure);
  LogHex("buffer_start", BufferStart);
  LogHex("bist_collect", BistCollect);
  LogEnd();
  Check("handoff_parking_bist_collect_set", BistCollect != 0, 1, BistCollect);
  Check("handoff_parking_ap_procedure_is_the_boot_buffers",
        Procedure != 0 && Procedure == BootProcedure, BootProcedure, Procedure);
  Check("handoff_parking_buffer_start_is_the_page", BufferStart == Parking, Parking, BufferStart);
  UINTN Numbered = 0, Aps = 0;
  for (UINTN Number = 0; Number < Cpus.Count; Number++) {
    UINT32 ApicId = Cpus.ApicIdOfNumber[Number];
    if (ApicId == hw::LocalApicId() || ApicId >= ApTableEntries) {
      continue;
    }
    Aps++;
    UINT32 Entry = ReadAt<UINT32>(Parking + ApTableOffset + ApicId * ApTableEntrySize);
    UINT8 Owner = ReadAt<UINT8>(Parking + NumberOwnerOffset + Number);
    Numbered += Entry == Number && Owner == ApicId ? 1 : 0;
  }
  Check("handoff_parking_ap_table_numbers", Numbered == Aps, Aps, Numbered);
}

// The driver reports, as a disabled processor, an AP it leaves out or that does not answer the
// parking; only the AP stopped in its exception handler may be reported. Without any SMM protocol
// it reports each of the three missing, once, and nothing else of the SMRAM hand-off.
void CheckParkingReports(UINTN FirstCode, const HandOffProcessors& Cpus) {
  UINTN Errors = 0, LeftOutReported = 0, SmmMissing = 0, SmmInstances = 0;
  for (UINTN Index = FirstCode; Index < StatusCodeCount(); Index++) {
    const StatusCodeRecord& Record = StatusCodeAt(Index);
    if ((Record.Type & 0xFF) != EFI_ERROR_CODE) {
      continue;
    }
    if (Record.Type == ErrorCodeMajor && Record.Value == SmmProtocolMissing) {
      SmmMissing++;
      SmmInstances |= Record.Instance >= 1 && Record.Instance <= SmmProtocolCount
                          ? UINTN(1) << Record.Instance
                          : 0;
      continue;
    }
    Errors++;
    LeftOutReported += Record.Type == ErrorCodeMajor && Record.Value == ProcessorDisabled &&
                               Record.Instance == Cpus.LeftOut
                           ? 1
                           : 0;
  }
  UINTN Expected = Cpus.LeftOut == NoProcessor ? 0 : 1;
  // A full record table would have kept no report of the hand-off.
  bool AllKept = StatusCodeCount() < MaximumStatusCodeRecords;
  Check(Expected == 0 ? "handoff_no_ap_reported_disabled" : "handoff_left_out_ap_reported",
        AllKept && Errors == Expected && LeftOutReported == Expected, Expected, Errors);
  Check("handoff_missing_smm_reported",
        AllKept && SmmMissing == SmmProtocolCount && SmmInstances == 0xE, SmmProtocolCount,
        SmmMissing);
}

// Without an SMM side there is nowhere to hand the CPU data to: the driver writes no SmramCpuNvs
// (it is written only for an SMRAM destination the SMM side gave) and keeps no buffer for it.
void CheckSmramHandOff(const HandOffView& After) {
  Check("handoff_no_smram_cpu_nvs_without_smm", !After.NvsFound && After.NvsWrites == 0, 0,
        After.NvsWrites);
}

UINT64 ReadAreaAddress() {
  UINT64 Area = 0;
  bool Found = ReadVariable(AcpiGlobalVariableText, AcpiGlobalVariableGuid, &Area, sizeof(Area));
  Check("handoff_s3_area_from_acpi_global_variable", Found && AllocatedMemory(Area, AreaSize), 1,
        Area);
  return Found && AllocatedMemory(Area, AreaSize) ? Area : 0;
}

EFI_STATUS InstallTrigger() {
  EFI_HANDLE Handle = nullptr;
  return PlatformInstallProtocolInterface(&Handle, &HandOffTriggerProtocolGuid,
                                          EFI_NATIVE_INTERFACE, TriggerInterface);
}

// A second trigger on a handle of its own: the hand-off ran once and stays as it was.
void CheckSecondTrigger(UINT64 Structure, const HandOffView& First) {
  EFI_STATUS Status = InstallTrigger();
  Check("handoff_second_trigger_installed", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  HandOffView Second;
  Observe(Structure, &Second);
  Check("handoff_second_trigger_keeps_the_startup_vector",
        Second.StartupVector == First.StartupVector, First.StartupVector, Second.StartupVector);
  bool SameNvs = Second.NvsWrites == First.NvsWrites && Second.Nvs.Buffer == First.Nvs.Buffer &&
                 Second.Nvs.BufferSize == First.Nvs.BufferSize &&
                 Second.Nvs.Destination == First.Nvs.Destination;
  Check("handoff_second_trigger_keeps_smram_cpu_nvs", SameNvs, First.NvsWrites, Second.NvsWrites);
  UINTN Changed = 0;
  for (UINTN Page = 0; Page < LowPages; Page++) {
    Changed += Second.LowMemory[Page] != First.LowMemory[Page] ? 1 : 0;
  }
  Check("handoff_second_trigger_reserves_nothing", Changed == 0, 0, Changed);
}

} // namespace

bool RunHandOffChecks(const HandOffProcessors& Processors) {
  UINT64 Area = ReadAreaAddress();
  if (Area == 0) {
    return false;
  }
  UINT64 Structure = Area + S3StructureOffset;
  HandOffView Before;
  Observe(Structure, &Before);
  Check("handoff_no_smram_cpu_nvs_before_the_trigger", !Before.NvsFound, 0, Before.NvsFound);
  UINTN FirstCode = StatusCodeCount();
  UINT64 Start = hw::ReadTsc();
  EFI_STATUS Status = InstallTrigger();
  UINT64 ElapsedUs = (hw::ReadTsc() - Start) / TscTicksPerMicrosecond();
  LogBegin("handoff");
  LogHex("status", Status);
  LogDecimal("microseconds", ElapsedUs);
  LogDecimal("left_out", Processors.LeftOut);
  LogEnd();
  Check("handoff_trigger_installed", Status == EFI_SUCCESS, EFI_SUCCESS, Status);
  if (EFI_ERROR(Status)) {
    return false;
  }
  HandOffView After;
  Observe(Structure, &After);
  CheckParkingPages(Before, After, After.StartupVector);
  if (After.StartupVector != Before.StartupVector &&
      AllocatedMemory(After.StartupVector, PageSize) &&
      AllocatedMemory(Before.StartupVector, PageSize)) {
    CheckParkingStartupData(After.StartupVector, Before.StartupVector, Processors);
  }
  CheckParkingReports(FirstCode, Processors);
  CheckSmramHandOff(After);
  CheckSecondTrigger(Structure, After);
  return true;
}
