// What the SMRAM hand-off buffer holds: the nine regions, where each comes from, and the header
// that lays them out one after another behind it.
#include "driver/s3/smram_layout.h"

#include "driver/processor/microcode.h"

namespace {

// Region 7 reads the microcode list copy, which is this long; the region may be longer.
constexpr UINT64 MicrocodeListCopySize = sizeof(S3CpuDataArea::MicrocodeList);

// Address 0 becomes a null pointer, which CopyRegion takes as a region without a source and fills
// with zeros.
const VOID* At(UINT64 Address) {
  return reinterpret_cast<const VOID*>(Address);
}

UINT64 SmallerOf(UINT64 A, UINT64 B) {
  return A < B ? A : B;
}

} // namespace

// CopyPatches walks the list with the same stop and skip conditions. The two must stay in step,
// since this sum is all the room the patches get at the end of the buffer.
UINT32 MicrocodePatchesSize(const S3CpuDataArea* Area) {
  UINT32 Total = 0;
  for (UINTN Slot = 0; Slot < MicrocodeListEntryCount && Area->MicrocodeList[Slot] != 0; Slot++) {
    UINT32 Size = 0;
    if (MicrocodePatchSize(static_cast<const MicrocodeHeader*>(At(Area->MicrocodeList[Slot])),
                           &Size)) {
      Total += Size;
    }
  }
  return Total;
}

// Nothing is copied here: the entries point at live data that FillHandOffBuffer reads later, so
// the area must not change in between. Regions needs room for SmramRegionCount entries.
VOID DescribeSmramRegions(const S3CpuDataArea* Area, SmramRegionSource* Regions) {
  const S3CpuStructure* Structure = &Area->Structure;
  const S3TableDirectory* Directory =
      static_cast<const S3TableDirectory*>(At(Structure->TableDirectoryAddress));
  // A descriptor limit is the offset of the table's last byte, so limit 0x7F means 128 bytes; 32
  // bits also hold the 65536 of limit 0xFFFF.
  UINT32 GdtSize = static_cast<UINT32>(Area->ApGdtDescriptor.Limit) + 1;
  UINT32 IdtSize = static_cast<UINT32>(Area->ApIdtDescriptor.Limit) + 1;
  UINT32 ListSize = (Structure->NumberOfCpus + 1) * SmramMicrocodeListBytesPerCpu;
  Regions[SmramRegionGdtDescriptor] = {&Area->ApGdtDescriptor, SmramDescriptorRegionSize,
                                       SmramDescriptorRegionSize};
  Regions[SmramRegionGdt] = {At(Area->ApGdtDescriptor.Base), GdtSize, GdtSize};
  Regions[SmramRegionIdtDescriptor] = {&Area->ApIdtDescriptor, SmramDescriptorRegionSize,
                                       SmramDescriptorRegionSize};
  Regions[SmramRegionIdt] = {At(Area->ApIdtDescriptor.Base), IdtSize, IdtSize};
  Regions[SmramRegionTableDirectory] = {Directory, SmramTableDirectoryRegionSize,
                                        SmramTableDirectoryRegionSize};
  // The table addresses are read through the directory, so a null one must be caught here; the
  // region keeps its fixed size and is zeroed.
  Regions[SmramRegionMsrTable] = {Directory == nullptr ? nullptr : At(Directory->S3MsrTableAddress),
                                  SmramMsrTableRegionSize, SmramMsrTableRegionSize};
  Regions[SmramRegionMtrrTable] = {Directory == nullptr ? nullptr
                                                        : At(Directory->S3MtrrTableAddress),
                                   SmramMtrrTableRegionSize, SmramMtrrTableRegionSize};
  // With 30 processors ListSize is 124: 88 bytes are copied and 36 zeroed.
  Regions[SmramRegionMicrocodeList] = {At(Structure->MicrocodeListAddress),
                                       SmallerOf(ListSize, MicrocodeListCopySize), ListSize};
  // The patches are copied one by one; their region has no single source.
  Regions[SmramRegionMicrocodePatches] = {nullptr, 0, MicrocodePatchesSize(Area)};
}

UINT64 LayOutSmramCpuData(const SmramRegionSource* Regions, SmramCpuDataHeader* Header) {
  UINT64 Offset = sizeof(SmramCpuDataHeader);
  for (UINTN Region = 0; Region < SmramRegionCount; Region++) {
    // Regions are packed without padding: region 0 starts at 216, region 1 at 226. An empty region
    // shares its offset with the next.
    Header->RegionOffset[Region] = Offset;
    Header->RegionSize[Region] = Regions[Region].Size;
    Offset += Regions[Region].Size;
  }
  return Offset;
}
