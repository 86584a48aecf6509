// The S3 CPU data area: everything the S3 resume path needs about the processors, in one block of
// ACPI NVS memory below 4 GiB whose address is published in the variable AcpiGlobalVariable. The
// resume path is another component, so every offset here is a stored format.
#pragma once

#include "driver/arch/primitives.h"
#include "driver/mp/mp_system_data.h"
#include "driver/uefi/system_table.h"

constexpr UINTN MicrocodeListEntryCount = 11;

struct __attribute__((packed)) S3CpuStructure {
  UINT8 ThreadingSetting;
  UINT8 Reserved01;
  UINT64 StartupVector;
  UINT64 GdtrAddress;
  UINT64 IdtrAddress;
  UINT64 TableDirectoryAddress;
  UINT64 StackAreaAddress;
  UINT64 MicrocodeListAddress;
  UINT8 Reserved32[20];
  UINT32 NumberOfCpus;
  UINT8 Reserved4A[32];
};
static_assert(sizeof(S3CpuStructure) == 106);
static_assert(offsetof(S3CpuStructure, ThreadingSetting) == 0x00);
static_assert(offsetof(S3CpuStructure, Reserved01) == 0x01);
static_assert(offsetof(S3CpuStructure, StartupVector) == 0x02);
static_assert(offsetof(S3CpuStructure, GdtrAddress) == 0x0A);
static_assert(offsetof(S3CpuStructure, IdtrAddress) == 0x12);
static_assert(offsetof(S3CpuStructure, TableDirectoryAddress) == 0x1A);
static_assert(offsetof(S3CpuStructure, StackAreaAddress) == 0x22);
static_assert(offsetof(S3CpuStructure, MicrocodeListAddress) == 0x2A);
static_assert(offsetof(S3CpuStructure, Reserved32) == 0x32);
static_assert(offsetof(S3CpuStructure, NumberOfCpus) == 0x46);
static_assert(offsetof(S3CpuStructure, Reserved4A) == 0x4A);

struct __attribute__((packed)) S3CpuDataArea {
  UINT8 Reserved[52];
  S3CpuStructure Structure;
  MpSystemDataRecord MpData;
  DescriptorRegister ApGdtDescriptor;
  DescriptorRegister ApIdtDescriptor;
  UINT64 MicrocodeList[MicrocodeListEntryCount];
};
static_assert(sizeof(S3CpuDataArea) == 38152);
static_assert(offsetof(S3CpuDataArea, Structure) == 52);
static_assert(offsetof(S3CpuDataArea, MpData) == 158);
static_assert(offsetof(S3CpuDataArea, ApGdtDescriptor) == 38044);
static_assert(offsetof(S3CpuDataArea, ApIdtDescriptor) == 38054);
static_assert(offsetof(S3CpuDataArea, MicrocodeList) == 38064);
static_assert(sizeof(S3CpuDataArea::MicrocodeList) == 88);

// AcpiGlobalVariable: non-volatile, boot-service and runtime access; 8 bytes, the area's address.
constexpr UINT32 AcpiGlobalVariableAttributes = 7;
extern const CHAR16 AcpiGlobalVariableName[];

// The area and its S3 CPU structure; null until AllocateS3CpuDataArea succeeded.
extern S3CpuDataArea* S3CpuData;
extern S3CpuStructure* S3Structure;

// Allocates and fills the area, registers the multiprocessor start-up on the generic memory test
// protocol and publishes the area's address. Without an image handle there are no boot services
// (the pre-memory entry): EFI_UNSUPPORTED, and nothing is touched.
EFI_STATUS AllocateS3CpuDataArea(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
