// The hand-off checks read the driver's records by the offsets of their stored formats, written
// here from those formats rather than taken from the driver's headers, so that an offset that is
// wrong on one side shows. Nothing is read at an address the driver left without first finding it
// in the platform's memory map.
#include "qemu/platform/handoff_checks.h"

#include "qemu/platform/uefi/guids.h"
#include "qemu/platform/uefi/status_code.h"
#include "qemu/platform/check_log.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/guid_compare.h"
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
constexpr UINT64 TableDirectoryOffset = 0x1A;
constexpr UINT64 NumberOfCpusOffset = 0x46;
constexpr UINT64 ApGdtDescriptorOffset = 38044; // in the area
constexpr UINT64 ApIdtDescriptorOffset = 38054;
constexpr UINT64 MicrocodeListOffset = 38064;
constexpr UINT64 MicrocodeListSize = 88;
constexpr UINT64 DescriptorSize = 10; // 16-bit limit, 64-bit base
constexpr UINT64 TableDirectorySize = 12;
constexpr UINT64 MsrTableSize = 16384;
constexpr UINT64 MtrrTableSize = 512;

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

// The hand-off buffer: a 216-byte header, then nine regions.
constexpr UINT64 HeaderSize = 216;
constexpr UINT64 HeaderS3AddressOffset = 0x10;
constexpr UINT64 HeaderS3CopyOffset = 0x18;
constexpr UINT64 S3StructureCopySize = 78;
constexpr UINT64 HeaderRegionOffsets = 0x68; // nine 64-bit offsets
constexpr UINT64 HeaderRegionSizes = 0xB0;   // nine 32-bit sizes
constexpr UINTN RegionCount = 9;
constexpr UINTN MicrocodePatchRegion = 8;

// SmramCpuNvs: {SMRAM destination, buffer address, buffer size}, boot-service access only.
constexpr UINT32 SmramCpuNvsAttributes = 2;
constexpr UINTN SmramCpuNvsSize = 24;
constexpr UINTN VariableReadSize = 64; // room for a larger answer, which fails the size check

const CHAR16 AcpiGlobalVariableText[] = u"AcpiGlobalVariable";
const CHAR16 SmramCpuNvsText[] = u"SmramCpuNvs";

constexpr EFI_STATUS_CODE_TYPE ErrorCodeMajor = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_VALUE ProcessorDisabled =
    EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_EC_DISABLED;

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

bool SameBytes(UINT64 A, UINT64 B, UINT64 Size) {
  return __builtin_memcmp(reinterpret_cast<const void*>(A), reinterpret_cast<const void*>(B),
                          Size) == 0;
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

// The parking page's start-up data as later wake-ups by the MP services read it: BistCollect
// clear, the procedure through which the boot-time buffer ran their requests, the page's own
// address, and every AP's number where the start-up code
// looks it up (by APIC ID) with its owner recorded.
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
  Check("handoff_parking_bist_collect_clear", BistCollect == 0, 0, BistCollect);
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
// parking; only the AP stopped in its exception handler may be reported.
void CheckParkingReports(UINTN FirstCode, const HandOffProcessors& Cpus) {
  UINTN Errors = 0, LeftOutReported = 0;
  for (UINTN Index = FirstCode; Index < StatusCodeCount(); Index++) {
    const StatusCodeRecord& Record = StatusCodeAt(Index);
    if ((Record.Type & 0xFF) != EFI_ERROR_CODE) {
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
}

// One region of the hand-off buffer as the area describes it: its size, and the bytes it must
// start with (Compared of them from Source).
struct RegionExpectation {
  UINT64 Size;
  UINT64 Source;
  UINT64 Compared;
};

UINT64 DescriptorBase(UINT64 Descriptor) {
  return ReadAt<UINT64>(Descriptor + 2);
}
UINT64 DescriptorBytes(UINT64 Descriptor) {
  return UINT64(ReadAt<UINT16>(Descriptor)) + 1;
}

// The regions as the area gives them. The platform hands the driver no microcode patches, so the
// patch region is empty; the list region holds 4 bytes per processor and 4 more, taken from the
// 88-byte list copy.
void ExpectRegions(UINT64 Area, RegionExpectation* Regions) {
  UINT64 Structure = Area + S3StructureOffset;
  UINT64 Gdtr = Area + ApGdtDescriptorOffset, Idtr = Area + ApIdtDescriptorOffset;
  UINT64 Directory = ReadAt<UINT64>(Structure + TableDirectoryOffset);
  bool DirectoryThere = AllocatedMemory(Directory, TableDirectorySize);
  UINT64 MsrTable = DirectoryThere ? ReadAt<UINT32>(Directory) : 0;
  UINT64 MtrrTable = DirectoryThere ? ReadAt<UINT32>(Directory + 4) : 0;
  UINT64 ListSize = (UINT64(ReadAt<UINT32>(Structure + NumberOfCpusOffset)) + 1) * 4;
  Regions[0] = {DescriptorSize, Gdtr, DescriptorSize};
  Regions[1] = {DescriptorBytes(Gdtr), DescriptorBase(Gdtr), DescriptorBytes(Gdtr)};
  Regions[2] = {DescriptorSize, Idtr, DescriptorSize};
  Regions[3] = {DescriptorBytes(Idtr), DescriptorBase(Idtr), DescriptorBytes(Idtr)};
  Regions[4] = {TableDirectorySize, Directory, TableDirectorySize};
  Regions[5] = {MsrTableSize, MsrTable, MsrTableSize};
  Regions[6] = {MtrrTableSize, MtrrTable, MtrrTableSize};
  Regions[7] = {ListSize, Area + MicrocodeListOffset,
                ListSize < MicrocodeListSize ? ListSize : MicrocodeListSize};
  Regions[MicrocodePatchRegion] = {0, 0, 0};
}

// The header's offsets run on from 216 without a gap and end at T; each region has the size and
// the bytes the area gives it.
void CheckHandOffRegions(UINT64 Buffer, UINT64 Size, UINT64 Area) {
  RegionExpectation Expected[RegionCount];
  ExpectRegions(Area, Expected);
  UINT64 Next = HeaderSize;
  UINTN Contiguous = 0, Sized = 0, Filled = 0;
  LogBegin("handoff_regions");
  UINT64 Offsets[RegionCount], Sizes[RegionCount];
  for (UINTN Region = 0; Region < RegionCount; Region++) {
    Offsets[Region] = ReadAt<UINT64>(Buffer + HeaderRegionOffsets + Region * 8);
    Sizes[Region] = ReadAt<UINT32>(Buffer + HeaderRegionSizes + Region * 4);
    Contiguous += Offsets[Region] == Next ? 1 : 0;
    Next = Offsets[Region] + Sizes[Region];
    Sized += Sizes[Region] == Expected[Region].Size ? 1 : 0;
    bool Inside = Offsets[Region] <= Size && Expected[Region].Compared <= Size - Offsets[Region];
    bool SourceThere = Expected[Region].Compared == 0 ||
                       AllocatedMemory(Expected[Region].Source, Expected[Region].Compared);
    Filled += Inside && SourceThere &&
                      SameBytes(Buffer + Offsets[Region], Expected[Region].Source,
                                Expected[Region].Compared)
                  ? 1
                  : 0;
  }
  LogHexArray("offsets", Offsets, RegionCount);
  LogHexArray("sizes", Sizes, RegionCount);
  LogEnd();
  Check("handoff_regions_contiguous_from_216", Contiguous == RegionCount, RegionCount, Contiguous);
  Check("handoff_regions_add_up_to_the_size", Next == Size, Size, Next);
  Check("handoff_region_sizes_as_the_area_gives_them", Sized == RegionCount, RegionCount, Sized);
  Check("handoff_region_contents_from_the_area", Filled == RegionCount, RegionCount, Filled);
}

// SmramCpuNvs names the buffer: without an SMM base protocol there is no SMRAM destination. The
// buffer is boot-services pool that starts with SmramCpuDataGuid, the S3 structure's address and
// a copy of its first 78 bytes as they stand after the parking.
void CheckSmramHandOff(const HandOffView& After, UINT64 Area) {
  const SmramCpuNvs& Nvs = After.Nvs;
  LogBegin("handoff_smram_cpu_nvs");
  LogHex("destination", Nvs.Destination);
  LogHex("buffer", Nvs.Buffer);
  LogHex("size", Nvs.BufferSize);
  LogEnd();
  Check("handoff_smram_cpu_nvs_written", After.NvsFound && After.NvsWrites == 1, 1,
        After.NvsWrites);
  Check("handoff_smram_cpu_nvs_attributes", Nvs.Attributes == SmramCpuNvsAttributes,
        SmramCpuNvsAttributes, Nvs.Attributes);
  Check("handoff_smram_cpu_nvs_size", Nvs.Size == SmramCpuNvsSize, SmramCpuNvsSize, Nvs.Size);
  Check("handoff_smram_destination_0_without_smm", Nvs.Destination == 0, 0, Nvs.Destination);
  bool BufferThere = Nvs.BufferSize >= HeaderSize && AllocatedMemory(Nvs.Buffer, Nvs.BufferSize);
  Check("handoff_buffer_is_boot_services_pool",
        BufferThere && MemoryTypeAt(Nvs.Buffer) == EfiBootServicesData, EfiBootServicesData,
        Nvs.Buffer == 0 ? EfiMaxMemoryType : MemoryTypeAt(Nvs.Buffer));
  if (!BufferThere) {
    return;
  }
  const EFI_GUID& Guid = *reinterpret_cast<const EFI_GUID*>(Nvs.Buffer);
  Check("handoff_buffer_starts_with_its_guid", GuidEqual(Guid, SmramCpuDataGuid), 1,
        GuidEqual(Guid, SmramCpuDataGuid));
  UINT64 Structure = Area + S3StructureOffset;
  UINT64 Named = ReadAt<UINT64>(Nvs.Buffer + HeaderS3AddressOffset);
  Check("handoff_buffer_names_the_s3_structure", Named == Structure, Structure, Named);
  bool Copied = SameBytes(Nvs.Buffer + HeaderS3CopyOffset, Structure, S3StructureCopySize);
  Check("handoff_buffer_copies_the_s3_structure", Copied, 1, Copied);
  CheckHandOffRegions(Nvs.Buffer, Nvs.BufferSize, Area);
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
  CheckSmramHandOff(After, Area);
  CheckSecondTrigger(Structure, After);
  return true;
}
