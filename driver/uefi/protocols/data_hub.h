// Framework Data Hub protocol.
#pragma once

#include "driver/uefi/base_types.h"

struct EFI_DATA_HUB_PROTOCOL {
  EFIAPI EFI_STATUS (*LogData)(EFI_DATA_HUB_PROTOCOL* This, const EFI_GUID* DataRecordGuid,
                               const EFI_GUID* ProducerName, UINT64 DataRecordClass, VOID* RawData,
                               UINT32 RawDataSize);
  VOID* GetNextRecord;
  VOID* RegisterFilterDriver;
  VOID* UnregisterFilterDriver;
};
static_assert(sizeof(EFI_DATA_HUB_PROTOCOL) == 32);
