// Logging one subclass record: the Data Hub keeps a copy of the bytes, so the one working buffer
// can take the next record at once. LogData failures are absorbed by the callers.
#include "driver/core/driver_interfaces.h"
#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"

namespace {

EFI_STATUS LogSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, const EFI_GUID* Subclass, VOID* Record,
                             UINT32 Size) {
  return Hub->LogData(Hub, Subclass, &CpuDriverProducerGuid, EFI_DATA_RECORD_CLASS_DATA, Record,
                      Size);
}

} // namespace

EFI_STATUS LogProcessorSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, VOID* Record, UINT32 Size) {
  return LogSubclassRecord(Hub, &EFI_PROCESSOR_SUBCLASS_GUID, Record, Size);
}

EFI_STATUS LogCacheSubclassRecord(EFI_DATA_HUB_PROTOCOL* Hub, VOID* Record, UINT32 Size) {
  return LogSubclassRecord(Hub, &EFI_CACHE_SUBCLASS_GUID, Record, Size);
}

VOID LogSubclassData(SUBCLASS_RECORD_LOGGER Log, UINT8* Buffer, UINT32 RecordType, const VOID* Data,
                     UINT32 DataSize) {
  __builtin_memcpy(Buffer + offsetof(EFI_SUBCLASS_TYPE1_HEADER, RecordType), &RecordType,
                   sizeof RecordType);
  __builtin_memcpy(Buffer + sizeof(EFI_SUBCLASS_TYPE1_HEADER), Data, DataSize);
  Log(DataHub, Buffer, sizeof(EFI_SUBCLASS_TYPE1_HEADER) + DataSize);
}
