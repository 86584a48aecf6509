// FillProcessorIdentification and the two frequencies it records.
#include "driver/processor/processor_identification.h"
#include "driver/processor/cache_parameters.h"
#include "driver/processor/cpuid_leaves.h"

#include "driver/arch/primitives.h"
#include "driver/mp/local_apic.h"
#include "driver/platform/platform_cpu_protocol.h"

namespace {

constexpr UINTN FrequencyStallMicroseconds = 3000;
constexpr UINT32 PerformanceStatusMsr = 0x198;
constexpr UINT32 BusRatioShift = 8;
constexpr UINT64 BusRatioMask = 0xFF; // bits 15-8: the current ratio

VOID FillBrand(ProcessorIdentification* Record) {
  BOOLEAN BrandValid = FALSE;
  CHAR16 Brand[BrandStringLength + 1] = {};
  UINT16 VersionToken = 0;
  ReadBrandString(&BrandValid, Brand, &VersionToken);
  Record->BrandValid = BrandValid;
  Record->VersionToken = VersionToken;
  if (BrandValid) {
    __builtin_memcpy(Record->BrandString, Brand, sizeof(Brand));
  }
}

// Stores the four registers of a CPUID leaf, EAX first, into a 16-byte field of the record.
VOID StoreCpuidLeaf(UINT32 Leaf, VOID* Field) {
  CpuidResult Registers;
  CpuidQuery(Leaf, &Registers);
  __builtin_memcpy(Field, &Registers, sizeof(Registers));
}

VOID FillLocalApic(ProcessorIdentification* Record) {
  UINT64 Base = 0;
  UINT32 Version = 0;
  Record->ApicId = GetLocalApicInfo(&Base, &Version);
  Record->ApicBase = Base;
  Record->ApicVersion = Version;
}

VOID FillLocation(ProcessorIdentification* Record) {
  UINT32 Package = 0, ZeroField = 0, Core = 0, Thread = 0;
  GetProcessorLocation(&Package, &ZeroField, &Core, &Thread);
  Record->Package = Package;
  Record->ZeroField = ZeroField;
  Record->Core = Core;
  Record->Thread = Thread;
}

} // namespace

// An interrupt taken during the stall would be counted as ticks of the stall. The flag saved and
// put back is this processor's own: an AP must not have interrupts turned on, nor write the
// protocol's interrupt state, which belongs to the BSP.
UINT64 MeasureCoreFrequency() {
  BOOLEAN WereEnabled = InterruptsEnabled();
  if (WereEnabled) {
    InterruptsOff();
  }
  UINT64 Start = ReadTsc();
  PlatformStall(FrequencyStallMicroseconds);
  UINT64 End = ReadTsc();
  if (WereEnabled) {
    InterruptsOn();
  }
  return (End - Start) / FrequencyStallMicroseconds;
}

// A ratio of 0 cannot divide: the bus frequency is then unknown, recorded as 0.
UINT64 GetBusFrequency(UINT64 CoreFrequency) {
  UINT64 Ratio = (ReadMsr(PerformanceStatusMsr) >> BusRatioShift) & BusRatioMask;
  if (Ratio == 0) {
    return 0;
  }
  return CoreFrequency / Ratio;
}

EFI_STATUS FillProcessorIdentification(UINT64 ProcessorNumber, ProcessorIdentification* Record) {
  __builtin_memset(Record, 0, sizeof(*Record));
  Record->CoreFrequency = MeasureCoreFrequency();
  Record->BusFrequency = GetBusFrequency(Record->CoreFrequency);
  FillBrand(Record);
  Record->ManufacturerToken = GetManufacturerToken();
  StoreCpuidLeaf(CpuidFeatures, Record->Signature);
  Record->Family = GetProcessorFamily();
  Record->Voltage = GetProcessorVoltage();
  FillLocalApic(Record);
  Record->MicrocodeRevision = GetMicrocodeRevision();
  StoreCpuidLeaf(CpuidCacheDescriptors, Record->CacheDescriptors);
  StoreCacheParameters(ProcessorNumber);
  Record->Status = GetProcessorStatus(ProcessorNumber);
  FillLocation(Record);
  return EFI_SUCCESS;
}
