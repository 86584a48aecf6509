// Processor and cache records to the Data Hub: one processor per package is described by a fixed
// series of processor-subclass records, followed by cache-subclass records for each cache its
// CPUID leaf 2 names. The record numbers, layouts and orders are read by other firmware (the
// producer of SMBIOS tables).
#pragma once

#include "driver/mp/mp_system_data.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/processor_identification.h"
#include "driver/records/cache_descriptor_table.h"
#include "driver/uefi/protocols/data_hub.h"
#include "driver/uefi/protocols/framework_hii.h"

constexpr UINT32 SubclassRecordVersion = 0x00010000;
// One working buffer holds each record in turn: the header and up to 256 bytes of data.
constexpr UINTN SubclassRecordBufferSize = sizeof(EFI_SUBCLASS_TYPE1_HEADER) + 256;

// Processor subclass record types.
constexpr UINT32 ProcessorCoreFrequencyRecord = 1;
constexpr UINT32 ProcessorFsbFrequencyRecord = 2;
constexpr UINT32 ProcessorVersionRecord = 3;
constexpr UINT32 ProcessorManufacturerRecord = 4;
constexpr UINT32 ProcessorIdRecord = 6;
constexpr UINT32 ProcessorTypeRecord = 7;
constexpr UINT32 ProcessorFamilyRecord = 8;
constexpr UINT32 ProcessorVoltageRecord = 9;
constexpr UINT32 ProcessorApicBaseRecord = 10;
constexpr UINT32 ProcessorApicIdRecord = 11;
constexpr UINT32 ProcessorApicVersionRecord = 12;
constexpr UINT32 ProcessorMicrocodeRecord = 13;
constexpr UINT32 ProcessorStatusRecord = 14;
constexpr UINT32 ProcessorSocketTypeRecord = 15;
constexpr UINT32 ProcessorSocketNameRecord = 16;
constexpr UINT32 ProcessorCacheAssociationRecord = 17;
constexpr UINT32 ProcessorMaxCoreFrequencyRecord = 18;
constexpr UINT32 ProcessorAssetTagRecord = 19;
constexpr UINT32 ProcessorMaxFsbFrequencyRecord = 20;
constexpr UINT32 ProcessorPackageNumberRecord = 21;
constexpr UINT32 ProcessorCoreFrequencyListRecord = 22;
constexpr UINT32 ProcessorFsbFrequencyListRecord = 23;
constexpr UINT32 ProcessorHealthStatusRecord = 24;

// Cache subclass record types.
constexpr UINT32 CacheSizeRecord = 1;
constexpr UINT32 CacheMaximumSizeRecord = 2;
constexpr UINT32 CacheSpeedRecord = 3;
constexpr UINT32 CacheSocketRecord = 4;
constexpr UINT32 CacheSramTypeSupportedRecord = 5;
constexpr UINT32 CacheSramTypeInstalledRecord = 6;
constexpr UINT32 CacheErrorCorrectionRecord = 7;
constexpr UINT32 CacheTypeRecord = 8;
constexpr UINT32 CacheAssociativityRecord = 9;
constexpr UINT32 CacheConfigurationRecord = 10;

constexpr UINT16 FrequencyExponentMHz = 6;           // value × 10^6 Hz
constexpr UINT16 VoltageExponentMillivolts = 0xFFFD; // value × 10^-3 V
constexpr UINT16 CacheSizeExponentKilobytes = 10;    // value × 2^10 bytes
constexpr UINT16 CacheSizeExponentMegabytes = 20;    // value × 2^20 bytes
constexpr UINT32 ProcessorTypeCentral = 3;
constexpr UINT32 MicrocodeTypeUpdate = 1;

// The 56 bytes exchanged with the platform CPU protocol's record function before the records the
// platform supplies. The driver fills the two inputs and copies the outputs into the records
// without interpreting them.
struct __attribute__((packed)) PlatformProcessorAnswer {
  UINT64 ApicId; // in
  UINT8 Unused08[4];
  UINT32 SocketType; // out: record type 15
  UINT8 Unused10[2];
  UINT8 MaxCoreFrequency[4]; // out: record type 18
  UINT8 MaxFsbFrequency[4];  // out: record type 20
  UINT8 Unused1A[6];
  UINT64 CoreFrequencyList;        // out: record type 22
  UINT64 FsbFrequencyList;         // out: record type 23
  STRING_REF AssetTag;             // out: record type 19, a token under StringPackHandle
  EFI_HII_HANDLE StringPackHandle; // in
  UINT8 Unused34[4];
};
static_assert(sizeof(PlatformProcessorAnswer) == PlatformProcessorRecordSize);
static_assert(offsetof(PlatformProcessorAnswer, ApicId) == 0x00);
static_assert(offsetof(PlatformProcessorAnswer, SocketType) == 0x0C);
static_assert(offsetof(PlatformProcessorAnswer, MaxCoreFrequency) == 0x12);
static_assert(offsetof(PlatformProcessorAnswer, MaxFsbFrequency) == 0x16);
static_assert(offsetof(PlatformProcessorAnswer, CoreFrequencyList) == 0x20);
static_assert(offsetof(PlatformProcessorAnswer, FsbFrequencyList) == 0x28);
static_assert(offsetof(PlatformProcessorAnswer, AssetTag) == 0x30);
static_assert(offsetof(PlatformProcessorAnswer, StringPackHandle) == 0x32);

// The processor header: its instance is processor number + 1 from the start of a processor's
// series until the next; the cache-association records reuse it.
extern EFI_SUBCLASS_TYPE1_HEADER ProcessorRecordHeader;

// Logs the processor series of processor n from its identification record. EFI_OUT_OF_RESOURCES
// when the working buffer cannot be had (nothing is logged); EFI_SUCCESS otherwise.
EFI_STATUS LogProcessorRecords(UINT64 ProcessorNumber, ProcessorIdentification* Identification);

// The caches of each level 1 to 3 described so far. The records carry 16-bit instances, and the
// counters are as wide, so that no count of caches makes two caches share an instance.
extern UINT16 CacheInstanceCounter[CacheLevelCount];

// Logs the cache records of every cache named by the processor's four CPUID leaf-2 words (which
// may lie at any alignment inside the identification record), and clears the iteration count in
// their low byte. EFI_OUT_OF_RESOURCES when the working buffer cannot be had.
EFI_STATUS LogCacheRecords(UINT64 ProcessorNumber, VOID* CacheDescriptors);

// True when processor n describes its package in the Data Hub: the first enabled processor of the
// package by location (core, then thread; by number where two share one), or the package's first
// processor by location when none of them is enabled.
BOOLEAN DescribesItsPackage(const MpSystemDataRecord* Mp, UINT64 ProcessorNumber);

// LogData of one record under the processor or the cache subclass; the status is LogData's.
EFI_STATUS LogProcessorSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, VOID* Record, UINT32 Size);
EFI_STATUS LogCacheSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, VOID* Record, UINT32 Size);

// Sets the record type of the record in Buffer, writes its data after the header and logs it
// with Log; the rest of the header stays as it is.
typedef EFI_STATUS (*SUBCLASS_RECORD_LOGGER)(EFI_DATA_HUB_PROTOCOL* Hub, VOID* Record, UINT32 Size);
VOID LogSubclassData(SUBCLASS_RECORD_LOGGER Log, UINT8* Buffer, UINT32 RecordType, const VOID* Data,
                     UINT32 DataSize);
