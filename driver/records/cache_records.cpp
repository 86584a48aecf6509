// The cache records of one described processor: for every cache its leaf 4 or its leaf-2
// descriptors name, ten
// cache-subclass records numbered by a per-level counter across all processors, and a
// cache-association record that ties them to the processor's series.
#include "driver/core/driver_interfaces.h"
#include "driver/core/service_layer.h"
#include "driver/processor/cache_parameters.h"
#include "driver/records/cache_descriptor_table.h"
#include "driver/records/string_pack.h"
#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"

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

// One cache as the records give it, from a descriptor row or from leaf 4.
struct CacheDescription {
  UINT16 Level;
  UINT32 SizeKilobytes;
  UINT32 Associativity;
  UINT32 CacheType;
};

// A size that does not fit 16 bits of kilobytes is given in megabytes.
EFI_EXP_BASE2_DATA CacheSize(UINT32 SizeKilobytes) {
  if (SizeKilobytes <= 0xFFFF) {
    return {static_cast<UINT16>(SizeKilobytes), CacheSizeExponentKilobytes};
  }
  UINT32 Megabytes = SizeKilobytes >> 10;
  return {static_cast<UINT16>(Megabytes <= 0xFFFF ? Megabytes : 0xFFFF),
          CacheSizeExponentMegabytes};
}

VOID LogCacheSubclassSeries(UINT8* Buffer, const CacheDescription& Cache) {
  EFI_EXP_BASE2_DATA Size = CacheSize(Cache.SizeKilobytes);
  Log(Buffer, CacheSizeRecord, &Size, sizeof Size);
  Log(Buffer, CacheMaximumSizeRecord, &Size, sizeof Size);
  EFI_EXP_BASE10_DATA Speed = {0, 0};
  Log(Buffer, CacheSpeedRecord, &Speed, sizeof Speed);
  STRING_REF Socket = StringTokenUnknown;
  Log(Buffer, CacheSocketRecord, &Socket, sizeof Socket);
  Log32(Buffer, CacheSramTypeSupportedRecord, CacheSramSynchronous);
  Log32(Buffer, CacheSramTypeInstalledRecord, CacheSramSynchronous);
  Log32(Buffer, CacheErrorCorrectionRecord, CacheErrorSingleBitEcc);
  Log32(Buffer, CacheTypeRecord, Cache.CacheType);
  Log32(Buffer, CacheAssociativityRecord, Cache.Associativity);
  Log32(Buffer, CacheConfigurationRecord, CacheConfigurationEnabledWriteBack | Cache.Level);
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

// Levels outside 1 to 3 have no counter and are not described.
VOID LogOneCache(UINT8* Buffer, UINT64 ProcessorNumber, const CacheDescription& Cache) {
  if (Cache.Level < 1 || Cache.Level > CacheLevelCount) {
    return;
  }
  UINT16 Instance = ++CacheInstanceCounter[Cache.Level - 1];
  EFI_SUBCLASS_TYPE1_HEADER Header = CacheRecordHeader;
  Header.Instance = Instance;
  Header.SubInstance = Cache.Level;
  __builtin_memcpy(Buffer, &Header, sizeof Header);
  LogCacheSubclassSeries(Buffer, Cache);
  LogCacheAssociation(Buffer, ProcessorNumber, Instance, Cache.Level);
}

// The published associativity code of a way count.
UINT32 AssociativityOfWays(UINT32 Ways) {
  struct WayCode {
    UINT8 Ways;
    UINT8 Code; // every published associativity code fits a byte
  };
  constexpr WayCode Codes[] = {
      {1, CacheAssociativityDirect}, {2, CacheAssociativity2Way},   {4, CacheAssociativity4Way},
      {8, CacheAssociativity8Way},   {12, CacheAssociativity12Way}, {16, CacheAssociativity16Way},
      {20, CacheAssociativity20Way}, {24, CacheAssociativity24Way}, {32, CacheAssociativity32Way},
      {48, CacheAssociativity48Way}, {64, CacheAssociativity64Way},
  };
  for (const WayCode& Entry : Codes) {
    if (Entry.Ways == Ways) {
      return Entry.Code;
    }
  }
  return CacheAssociativityOther;
}

// Size = ways x partitions x line size x sets, each field one less than its value.
CacheDescription DescribeLeafFour(const CpuidResult& Leaf) {
  UINT64 Ways = ((Leaf.Ebx >> 22) & 0x3FF) + 1;
  UINT64 Partitions = ((Leaf.Ebx >> 12) & 0x3FF) + 1;
  UINT64 LineSize = (Leaf.Ebx & 0xFFF) + 1;
  UINT64 Sets = static_cast<UINT64>(Leaf.Ecx) + 1;
  UINT64 Kilobytes = (Ways * Partitions * LineSize * Sets) >> 10;
  CacheDescription Cache;
  Cache.Level =
      static_cast<UINT16>((Leaf.Eax >> CacheParameterLevelShift) & CacheParameterLevelMask);
  Cache.SizeKilobytes = Kilobytes <= 0xFFFFFFFFu ? static_cast<UINT32>(Kilobytes) : 0xFFFFFFFFu;
  Cache.Associativity = (Leaf.Eax & CacheParameterFullyAssociative) != 0
                            ? CacheAssociativityFully
                            : AssociativityOfWays(static_cast<UINT32>(Ways));
  UINT32 Type = Leaf.Eax & CacheParameterTypeMask;
  Cache.CacheType = Type == CacheParameterTypeData          ? CacheTypeData
                    : Type == CacheParameterTypeInstruction ? CacheTypeInstruction
                    : Type == CacheParameterTypeUnified     ? CacheTypeUnified
                                                            : CacheTypeUnknown;
  return Cache;
}

// TRUE when the processor's leaf 4 described at least one cache.
BOOLEAN LogLeafFourCaches(UINT8* Buffer, UINT64 ProcessorNumber) {
  if (ProcessorNumber >= MaximumCpus) {
    return FALSE;
  }
  const CpuidResult* Leaves = CacheParameterLeaves[ProcessorNumber];
  if ((Leaves[0].Eax & CacheParameterTypeMask) == CacheParameterTypeNull) {
    return FALSE;
  }
  for (UINT32 SubLeaf = 0; SubLeaf < CacheParameterLeafCount; SubLeaf++) {
    if ((Leaves[SubLeaf].Eax & CacheParameterTypeMask) == CacheParameterTypeNull) {
      break;
    }
    LogOneCache(Buffer, ProcessorNumber, DescribeLeafFour(Leaves[SubLeaf]));
  }
  return TRUE;
}

VOID LogLeafTwoCaches(UINT8* Buffer, UINT64 ProcessorNumber, const UINT8* Words) {
  for (UINTN WordIndex = 0; WordIndex < 4; WordIndex++) {
    UINT32 Word = 0;
    __builtin_memcpy(&Word, Words + WordIndex * sizeof Word, sizeof Word);
    if ((Word & LeafTwoWordInvalid) != 0) {
      continue;
    }
    for (UINTN Byte = 0; Byte < sizeof Word; Byte++) {
      UINT8 Index = FindCacheDescriptor(static_cast<UINT8>(Word >> (8 * Byte)));
      if (Index < CacheDescriptorRowCount) {
        const CacheDescriptorRow& Row = CacheDescriptorTable[Index];
        LogOneCache(Buffer, ProcessorNumber,
                    {Row.Level, Row.SizeKilobytes, Row.Associativity, Row.CacheType});
      }
    }
  }
}

} // namespace

// The caches come from leaf 4 where the processor has it, else from the leaf-2 descriptors.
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
  if (!LogLeafFourCaches(Buffer, ProcessorNumber)) {
    LogLeafTwoCaches(Buffer, ProcessorNumber, Words);
  }
  BootServices->FreePool(Buffer);
  return EFI_SUCCESS;
}
