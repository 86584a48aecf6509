// The cache records of one described processor: for every cache its leaf-2 descriptors name, ten
// cache-subclass records numbered by a per-level counter across all processors, and a
// cache-association record that ties them to the processor's series.
#include "driver/core/driver_interfaces.h"
#include "driver/core/service_layer.h"
#include "driver/records/cache_descriptor_table.h"
#include "driver/records/string_pack.h"
#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"

// The caches of each level 1 to 3 described so far. The records carry 16-bit instances, and the
// counters are as wide, so that no count of caches makes two caches share an instance.
UINT16 CacheInstanceCounter[CacheLevelCount];

namespace {

constexpr UINT32 LeafTwoWordInvalid = 0x80000000u; // bit 31: the word holds no descriptors
constexpr UINT32 LeafTwoIterationCountMask = 0xFF;
constexpr UINT32 CacheSramSynchronous = 0x40;
constexpr UINT32 CacheErrorSingleBitEcc = 5;
// Configuration word: enabled (bit 7), write-back (bits 8-9 = 01), the level (1 to 3) in bits 0-2.
constexpr UINT32 CacheConfigurationEnabledWriteBack = 0x180;

constexpr EFI_SUBCLASS_TYPE1_HEADER CacheRecordHeader = {
    SubclassRecordVersion, sizeof(EFI_SUBCLASS_TYPE1_HEADER), 0, 0, 0};

VOID Log(UINT8* Buffer, UINT32 RecordType, const VOID* Data, UINT32 DataSize) {
  LogSubclassData(LogCacheSubclassRecord, Buffer, RecordType, Data, DataSize);
}

VOID Log32(UINT8* Buffer, UINT32 RecordType, UINT32 Value) {
  Log(Buffer, RecordType, &Value, sizeof Value);
}

VOID LogCacheSubclassSeries(UINT8* Buffer, const CacheDescriptorRow* Row) {
  EFI_EXP_BASE2_DATA Size = {Row->SizeKilobytes, CacheSizeExponentKilobytes};
  Log(Buffer, CacheSizeRecord, &Size, sizeof Size);
  Log(Buffer, CacheMaximumSizeRecord, &Size, sizeof Size);
  EFI_EXP_BASE10_DATA Speed = {0, 0};
  Log(Buffer, CacheSpeedRecord, &Speed, sizeof Speed);
  STRING_REF Socket = StringTokenUnknown;
  Log(Buffer, CacheSocketRecord, &Socket, sizeof Socket);
  Log32(Buffer, CacheSramTypeSupportedRecord, CacheSramSynchronous);
  Log32(Buffer, CacheSramTypeInstalledRecord, CacheSramSynchronous);
  Log32(Buffer, CacheErrorCorrectionRecord, CacheErrorSingleBitEcc);
  Log32(Buffer, CacheTypeRecord, Row->CacheType);
  Log32(Buffer, CacheAssociativityRecord, Row->Associativity);
  Log32(Buffer, CacheConfigurationRecord, CacheConfigurationEnabledWriteBack | Row->Level);
}

// The association record names this cache's records by producer, instance and sub-instance,
// under the processor header of the processor being described.
VOID LogCacheAssociation(UINT8* Buffer, UINT64 ProcessorNumber, UINT16 Instance, UINT16 Level) {
  EFI_INTER_LINK_DATA Link;
  Link.ProducerName = CpuDriverProducerGuid;
  Link.Instance = Instance;
  Link.SubInstance = Level;
  EFI_SUBCLASS_TYPE1_HEADER Header = ProcessorRecordHeader;
  Header.Instance = static_cast<UINT16>(ProcessorNumber + 1);
  __builtin_memcpy(Buffer, &Header, sizeof Header);
  LogSubclassData(LogProcessorSubclassRecord, Buffer, ProcessorCacheAssociationRecord, &Link,
                  sizeof Link);
}

VOID LogOneCache(UINT8* Buffer, UINT64 ProcessorNumber, const CacheDescriptorRow* Row) {
  UINT16 Instance = ++CacheInstanceCounter[Row->Level - 1];
  EFI_SUBCLASS_TYPE1_HEADER Header = CacheRecordHeader;
  Header.Instance = Instance;
  Header.SubInstance = Row->Level;
  __builtin_memcpy(Buffer, &Header, sizeof Header);
  LogCacheSubclassSeries(Buffer, Row);
  LogCacheAssociation(Buffer, ProcessorNumber, Instance, Row->Level);
}

} // namespace

EFI_STATUS LogCacheRecords(UINT64 ProcessorNumber, VOID* CacheDescriptors) {
  UINT8* Buffer = static_cast<UINT8*>(AllocateDriverPool(SubclassRecordBufferSize));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8* Words = static_cast<UINT8*>(CacheDescriptors);
  UINT32 Word = 0;
  __builtin_memcpy(&Word, Words, sizeof Word);
  Word &= ~LeafTwoIterationCountMask;
  __builtin_memcpy(Words, &Word, sizeof Word);
  for (UINTN WordIndex = 0; WordIndex < 4; WordIndex++) {
    __builtin_memcpy(&Word, Words + WordIndex * sizeof Word, sizeof Word);
    if ((Word & LeafTwoWordInvalid) != 0) {
      continue;
    }
    for (UINTN Byte = 0; Byte < sizeof Word; Byte++) {
      UINT8 Row = FindCacheDescriptor(static_cast<UINT8>(Word >> (8 * Byte)));
      if (Row < CacheDescriptorRowCount) {
        LogOneCache(Buffer, ProcessorNumber, &CacheDescriptorTable[Row]);
      }
    }
  }
  BootServices->FreePool(Buffer);
  return EFI_SUCCESS;
}
