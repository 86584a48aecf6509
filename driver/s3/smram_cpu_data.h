// The CPU data handed to SMRAM before the OS takes over: one buffer of a 216-byte header and nine
// regions, named by the variable SmramCpuNvs, which the SMI handler copies into SMRAM. The SMM
// side reads this layout, so every offset here is a stored format.
#pragma once

#include "driver/s3/s3_cpu_data.h"

constexpr UINTN SmramRegionCount = 9;
constexpr UINTN SmramS3StructureCopySize = 78; // S3CpuStructure offsets 0x00 to 0x4D

// The regions, in buffer order.
enum SmramRegion : UINTN {
  SmramRegionGdtDescriptor = 0,
  SmramRegionGdt = 1,
  SmramRegionIdtDescriptor = 2,
  SmramRegionIdt = 3,
  SmramRegionTableDirectory = 4,
  SmramRegionMsrTable = 5,
  SmramRegionMtrrTable = 6,
  SmramRegionMicrocodeList = 7,
  SmramRegionMicrocodePatches = 8,
};

struct __attribute__((packed)) SmramCpuDataHeader {
  EFI_GUID Guid; // SmramCpuDataGuid
  UINT64 S3StructureAddress;
  UINT8 S3Structure[SmramS3StructureCopySize];
  UINT16 Reserved66;
  UINT64 RegionOffset[SmramRegionCount]; // from the start of the buffer
  UINT32 RegionSize[SmramRegionCount];
  UINT32 ReservedD4;
};
static_assert(sizeof(SmramCpuDataHeader) == 216);
static_assert(offsetof(SmramCpuDataHeader, Guid) == 0x00);
static_assert(offsetof(SmramCpuDataHeader, S3StructureAddress) == 0x10);
static_assert(offsetof(SmramCpuDataHeader, S3Structure) == 0x18);
static_assert(offsetof(SmramCpuDataHeader, Reserved66) == 0x66);
static_assert(offsetof(SmramCpuDataHeader, RegionOffset) == 0x68);
static_assert(offsetof(SmramCpuDataHeader, RegionSize) == 0xB0);
static_assert(offsetof(SmramCpuDataHeader, ReservedD4) == 0xD4);

// Fixed region sizes.
constexpr UINT32 SmramDescriptorRegionSize = 10;
constexpr UINT32 SmramTableDirectoryRegionSize = 12;
constexpr UINT32 SmramMsrTableRegionSize = 16384; // all 1024 entries, used or not
constexpr UINT32 SmramMtrrTableRegionSize = 512;  // all 32 entries
// Region 7 holds 4 bytes per processor and 4 more. The list copy it is taken from has 88 bytes;
// a longer region holds zeros past them.
constexpr UINT32 SmramMicrocodeListBytesPerCpu = 4;

// SmramCpuNvs: boot-service access only, 24 bytes.
constexpr UINT32 SmramCpuNvsAttributes = 2;
struct __attribute__((packed)) SmramCpuNvsData {
  UINT64 SmramDestination; // page-aligned, inside SMRAM
  UINT64 BufferAddress;
  UINT64 BufferSize; // T
};
static_assert(sizeof(SmramCpuNvsData) == 24);
extern const CHAR16 SmramCpuNvsName[];

// The software SMI that asks the SMM side to take the data.
constexpr UINT8 SmramHandOffSmiData = 0x81;
constexpr INT8 SmramHandOffSmiCommand = 0x55;
