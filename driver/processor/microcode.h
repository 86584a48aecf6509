// Microcode update: the platform's patches are collected into ACPI NVS copies below 4 GiB, where
// the APs and the S3 resume path find them through MicrocodePatchList, and the matching patch is
// loaded into the calling processor.
#pragma once

#include "driver/uefi/base_types.h"

// The standard microcode update format: a 48-byte header, the update data, and an optional
// extended signature table naming further processors the same data serves.
struct __attribute__((packed)) MicrocodeHeader {
  UINT32 HeaderVersion;
  UINT32 UpdateRevision;
  UINT32 Date;
  UINT32 ProcessorSignature;
  UINT32 Checksum;
  UINT32 LoaderRevision;
  UINT32 ProcessorFlags;
  UINT32 DataSize;  // 0: the patch is MicrocodeDefaultPatchSize bytes in all
  UINT32 TotalSize; // used when DataSize is not 0
  UINT8 Reserved[12];
};
static_assert(sizeof(MicrocodeHeader) == 48);
static_assert(offsetof(MicrocodeHeader, HeaderVersion) == 0);
static_assert(offsetof(MicrocodeHeader, UpdateRevision) == 4);
static_assert(offsetof(MicrocodeHeader, Date) == 8);
static_assert(offsetof(MicrocodeHeader, ProcessorSignature) == 12);
static_assert(offsetof(MicrocodeHeader, Checksum) == 16);
static_assert(offsetof(MicrocodeHeader, LoaderRevision) == 20);
static_assert(offsetof(MicrocodeHeader, ProcessorFlags) == 24);
static_assert(offsetof(MicrocodeHeader, DataSize) == 28);
static_assert(offsetof(MicrocodeHeader, TotalSize) == 32);
static_assert(offsetof(MicrocodeHeader, Reserved) == 36);

struct __attribute__((packed)) MicrocodeExtendedTableHeader {
  UINT32 Count;
  UINT32 Checksum;
  UINT8 Reserved[12];
};
static_assert(sizeof(MicrocodeExtendedTableHeader) == 20);
static_assert(offsetof(MicrocodeExtendedTableHeader, Count) == 0);
static_assert(offsetof(MicrocodeExtendedTableHeader, Checksum) == 4);
static_assert(offsetof(MicrocodeExtendedTableHeader, Reserved) == 8);

struct __attribute__((packed)) MicrocodeExtendedSignature {
  UINT32 ProcessorSignature;
  UINT32 ProcessorFlags;
  UINT32 Checksum;
};
static_assert(sizeof(MicrocodeExtendedSignature) == 12);
static_assert(offsetof(MicrocodeExtendedSignature, ProcessorFlags) == 4);
static_assert(offsetof(MicrocodeExtendedSignature, Checksum) == 8);

constexpr UINT32 MicrocodeHeaderVersion = 1;
constexpr UINT32 MicrocodeDefaultPatchSize = 2048;
// The largest patch taken: 16 MiB, the most of the firmware flash that x86 chipsets map below
// 4 GiB, and so the most of a firmware image, where the platform keeps its patches. Update files
// reach 1.6 MiB today; a patch larger than this is dropped and reported.
constexpr UINT32 MicrocodeMaximumPatchSize = 16u << 20;
constexpr UINTN MicrocodePatchListSlots = 11; // the last slot always stays 0
constexpr UINTN MicrocodeMaximumPatches = MicrocodePatchListSlots - 1;

constexpr UINT32 MicrocodeUpdateTriggerMsr = 0x79;
constexpr UINT32 PlatformIdMsr = 0x17;

// Physical addresses of the collected patch copies, ended by 0; null before collection, and
// null for good when the list could not be allocated.
extern UINT64* MicrocodePatchList;

// The BSP's microcode update at entry, kept until the MP start-up gives the BSP its processor
// block, where the APs store theirs.
extern EFI_STATUS BspMicrocodeStatus;
extern UINT32 BspMicrocodeRevision;

// Why the collection dropped a patch the platform offered; carried in the patch's status code.
constexpr UINT32 MicrocodeDropNoPatch = 1;  // the platform offered address 0
constexpr UINT32 MicrocodeDropBadSizes = 2; // the header's sizes describe no patch
constexpr UINT32 MicrocodeDropTooLarge = 3; // larger than MicrocodeMaximumPatchSize
constexpr UINT32 MicrocodeDropTooMany = 4;  // offered after MicrocodeMaximumPatches others
// The cause in the error code of a processor that loaded nothing because a newer patch in the list
// failed its checksum; the data also gives the revision the processor runs.
constexpr UINT32 MicrocodeChecksumFailed = 5;

// The whole size of a patch, from its header: DataSize 0 means MicrocodeDefaultPatchSize.
// 0 with the size in Size; MicrocodeDropBadSizes for sizes that cannot describe a patch (not
// whole 32-bit words, or a total size that does not hold the header and the data), and
// MicrocodeDropTooLarge for a total size above MicrocodeMaximumPatchSize.
UINT32 MicrocodePatchSizeCheck(const MicrocodeHeader* Patch, UINT32* Size);
// TRUE where MicrocodePatchSizeCheck gives 0.
BOOLEAN MicrocodePatchSize(const MicrocodeHeader* Patch, UINT32* Size);

EFI_STATUS CollectMicrocodePatches();
EFI_STATUS UpdateMicrocode(UINT64* List, UINT32* Revision, BOOLEAN IgnoreCurrentRevision);
EFI_STATUS FindAndLoadMicrocode(UINT32 Signature, const UINT64* List, UINT32* CurrentRevision);
EFI_STATUS LoadMicrocodePatch(const MicrocodeHeader* Patch, UINT32 RevisionBefore);
EFI_STATUS MicrocodeChecksum(const VOID* Start, UINTN Words);
// An extended signature entry carries the checksum the header would hold if it named the entry's
// processor. EFI_SUCCESS when the entry's signature, flags and checksum sum to what the header's
// do (modulo 2^32), else EFI_CRC_ERROR.
EFI_STATUS MicrocodeExtendedEntryChecksum(const MicrocodeHeader* Patch,
                                          const MicrocodeExtendedSignature* Entry);
EFI_STATUS ReportMicrocodeResult(UINT32 ProcessorNumber, EFI_STATUS Status, UINT32 Revision);
// The error code of a patch the collection did not take: Offer counts the platform's offers from
// 1, Revision is the patch header's (0 without a header), Cause one of the MicrocodeDrop values.
EFI_STATUS ReportDroppedMicrocodePatch(UINT32 Offer, UINT32 Revision, UINT32 Cause);
