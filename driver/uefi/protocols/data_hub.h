// Framework Data Hub protocol.
#pragma once

#include "driver/uefi/base_types.h"

// Data record classes of LogData.
constexpr UINT64 EFI_DATA_RECORD_CLASS_DEBUG = 0x1;
constexpr UINT64 EFI_DATA_RECORD_CLASS_ERROR = 0x2;
constexpr UINT64 EFI_DATA_RECORD_CLASS_DATA = 0x4;
constexpr UINT64 EFI_DATA_RECORD_CLASS_PROGRESS_CODE = 0x8;

// The header of a subclass record (processor, cache, ...); the record's data follows it.
struct __attribute__((packed)) EFI_SUBCLASS_TYPE1_HEADER {
  UINT32 Version;
  UINT32 HeaderSize;
  UINT16 Instance;
  UINT16 SubInstance;
  UINT32 RecordType;
};
static_assert(sizeof(EFI_SUBCLASS_TYPE1_HEADER) == 16);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, Version) == 0x00);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, HeaderSize) == 0x04);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, Instance) == 0x08);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, SubInstance) == 0x0A);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, RecordType) == 0x0C);

constexpr UINT16 EFI_SUBCLASS_INSTANCE_NON_APPLICABLE = 0xFFFF;

// The record that ties one subclass record to another: its producer, instance and sub-instance.
struct __attribute__((packed)) EFI_INTER_LINK_DATA {
  EFI_GUID ProducerName;
  UINT16 Instance;
  UINT16 SubInstance;
};
static_assert(sizeof(EFI_INTER_LINK_DATA) == 20);

// A value times ten, or two, to the power of the exponent (signed for base 10).
struct __attribute__((packed)) EFI_EXP_BASE10_DATA {
  UINT16 Value;
  UINT16 Exponent;
};
static_assert(sizeof(EFI_EXP_BASE10_DATA) == 4);

struct __attribute__((packed)) EFI_EXP_BASE2_DATA {
  UINT16 Value;
  UINT16 Exponent;
};
static_assert(sizeof(EFI_EXP_BASE2_DATA) == 4);

struct EFI_DATA_HUB_PROTOCOL {
  EFIAPI EFI_STATUS (*LogData)(EFI_DATA_HUB_PROTOCOL* This, const EFI_GUID* DataRecordGuid,
                               const EFI_GUID* ProducerName, UINT64 DataRecordClass, VOID* RawData,
                               UINT32 RawDataSize);
  VOID* GetNextRecord;
  VOID* RegisterFilterDriver;
  VOID* UnregisterFilterDriver;
};
static_assert(sizeof(EFI_DATA_HUB_PROTOCOL) == 32);
