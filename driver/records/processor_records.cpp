// The processor series of one described processor: records from its identification record, then
// the records whose values the platform supplies, all through one working buffer in table order.
#include "driver/core/driver_interfaces.h"
#include "driver/core/service_layer.h"
#include "driver/records/string_pack.h"
#include "driver/records/subclass_records.h"

namespace {

struct __attribute__((packed)) MicrocodeRevisionData {
  UINT32 MicrocodeType;
  UINT32 Revision;
};

VOID Log(UINT8* Buffer, UINT32 RecordType, const VOID* Data, UINT32 DataSize) {
  LogSubclassData(LogProcessorSubclassRecord, Buffer, RecordType, Data, DataSize);
}

VOID LogExp10(UINT8* Buffer, UINT32 RecordType, UINT64 Value, UINT16 Exponent) {
  EFI_EXP_BASE10_DATA Data = {static_cast<UINT16>(Value), Exponent};
  Log(Buffer, RecordType, &Data, sizeof Data);
}

VOID LogToken(UINT8* Buffer, UINT32 RecordType, STRING_REF Token) {
  Log(Buffer, RecordType, &Token, sizeof Token);
}

VOID Log32(UINT8* Buffer, UINT32 RecordType, UINT32 Value) {
  Log(Buffer, RecordType, &Value, sizeof Value);
}

VOID Log64(UINT8* Buffer, UINT32 RecordType, UINT64 Value) {
  Log(Buffer, RecordType, &Value, sizeof Value);
}

// The brand string becomes a new string of the driver's pack. Without a brand, without the HII
// protocol or its registration (StringPackHandle 0), or when NewString fails, the version token
// stands. The copy ends with a NUL whatever the record holds.
STRING_REF ProcessorVersionToken(const ProcessorIdentification* Id) {
  if (!Id->BrandValid || FrameworkHii == nullptr || StringPackHandle == 0) {
    return Id->VersionToken;
  }
  CHAR16 Brand[BrandStringLength + 1];
  __builtin_memcpy(
      Brand, reinterpret_cast<const UINT8*>(Id) + offsetof(ProcessorIdentification, BrandString),
      sizeof Brand);
  Brand[BrandStringLength] = 0;
  STRING_REF Token = 0;
  if (EFI_ERROR(FrameworkHii->NewString(FrameworkHii, nullptr, StringPackHandle, &Token, Brand))) {
    return Id->VersionToken;
  }
  return Token;
}

VOID LogIdentificationRecords(UINT8* Buffer, const ProcessorIdentification* Id) {
  LogExp10(Buffer, ProcessorCoreFrequencyRecord, Id->CoreFrequency, FrequencyExponentMHz);
  LogExp10(Buffer, ProcessorFsbFrequencyRecord, Id->BusFrequency, FrequencyExponentMHz);
  LogToken(Buffer, ProcessorVersionRecord, ProcessorVersionToken(Id));
  LogToken(Buffer, ProcessorManufacturerRecord, Id->ManufacturerToken);
  UINT32 Signature[4];
  __builtin_memcpy(
      Signature, reinterpret_cast<const UINT8*>(Id) + offsetof(ProcessorIdentification, Signature),
      sizeof Signature);
  Log(Buffer, ProcessorIdRecord, Signature, sizeof Signature);
  Log32(Buffer, ProcessorTypeRecord, ProcessorTypeCentral);
  Log32(Buffer, ProcessorFamilyRecord, Id->Family);
  LogExp10(Buffer, ProcessorVoltageRecord, Id->Voltage, VoltageExponentMillivolts);
  Log64(Buffer, ProcessorApicBaseRecord, Id->ApicBase);
  Log32(Buffer, ProcessorApicIdRecord, Id->ApicId);
  Log32(Buffer, ProcessorApicVersionRecord, Id->ApicVersion);
  MicrocodeRevisionData Microcode = {MicrocodeTypeUpdate, Id->MicrocodeRevision};
  Log(Buffer, ProcessorMicrocodeRecord, &Microcode, sizeof Microcode);
  Log32(Buffer, ProcessorStatusRecord, Id->Status);
  Log64(Buffer, ProcessorPackageNumberRecord, Id->Package);
  Log32(Buffer, ProcessorHealthStatusRecord, Id->BistResult + 1);
}

// The platform receives the processor's location (package, 0, core, thread) and the answer with
// the APIC ID and the driver's HII handle; its status is not examined, so a failure leaves the
// zeros. The asset-tag token is passed on as a number.
VOID LogPlatformRecords(UINT8* Buffer, ProcessorIdentification* Id) {
  PlatformProcessorAnswer Answer;
  __builtin_memset(&Answer, 0, sizeof Answer);
  Answer.ApicId = Id->ApicId;
  Answer.StringPackHandle = StringPackHandle;
  PlatformProcessorRecordValues(reinterpret_cast<UINT8*>(Id) +
                                    offsetof(ProcessorIdentification, Package),
                                reinterpret_cast<UINT8*>(&Answer));
  Log32(Buffer, ProcessorSocketTypeRecord, Answer.SocketType);
  LogToken(Buffer, ProcessorSocketNameRecord, StringTokenSocketDesignation);
  Log(Buffer, ProcessorMaxCoreFrequencyRecord, Answer.MaxCoreFrequency,
      sizeof Answer.MaxCoreFrequency);
  LogToken(Buffer, ProcessorAssetTagRecord, Answer.AssetTag);
  Log(Buffer, ProcessorMaxFsbFrequencyRecord, Answer.MaxFsbFrequency,
      sizeof Answer.MaxFsbFrequency);
  Log64(Buffer, ProcessorCoreFrequencyListRecord, Answer.CoreFrequencyList);
  Log64(Buffer, ProcessorFsbFrequencyListRecord, Answer.FsbFrequencyList);
}

} // namespace

EFI_STATUS LogProcessorRecords(UINT64 ProcessorNumber, ProcessorIdentification* Id) {
  ProcessorRecordHeader.Instance = static_cast<UINT16>(ProcessorNumber + 1);
  UINT8* Buffer = static_cast<UINT8*>(AllocateDriverPool(SubclassRecordBufferSize));
  if (Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  __builtin_memcpy(Buffer, &ProcessorRecordHeader, sizeof ProcessorRecordHeader);
  LogIdentificationRecords(Buffer, Id);
  LogPlatformRecords(Buffer, Id);
  BootServices->FreePool(Buffer);
  return EFI_SUCCESS;
}
