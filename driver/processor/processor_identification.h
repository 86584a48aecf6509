// ProcessorIdentification: how a processor describes itself (frequencies, brand string, string
// tokens, CPUID signature, family, voltage, local APIC, microcode revision, status and place in
// the package/core/thread hierarchy). The record is the last part of each CpuDataBlock, which the
// S3 resume path reads, so its layout is fixed.
#pragma once

#include "driver/uefi/base_types.h"

constexpr UINTN BrandStringLength = 48; // characters, without the NUL

// String tokens of the driver's processor string pack.
constexpr UINT16 VersionTokenGenuine = 2;      // "Qorix(R) Genuine processor"
constexpr UINT16 StringTokenUnknown = 3;       // "Unknown"
constexpr UINT16 ManufacturerTokenGenuine = 4; // "Qorix(R) Corporation"

struct __attribute__((packed)) ProcessorIdentification {
  UINT64 CoreFrequency; // MHz: time-stamp-counter ticks per microsecond
  UINT64 BusFrequency;  // MHz: core frequency over the current bus ratio
  BOOLEAN BrandValid;
  UINT8 Reserved11;
  CHAR16 BrandString[BrandStringLength + 1];
  UINT16 VersionToken;
  UINT16 ManufacturerToken;
  UINT32 Signature[4]; // EAX, EBX, ECX, EDX of CPUID leaf 1
  UINT32 Family;
  UINT16 Voltage; // millivolts, or 0
  UINT16 Reserved8E;
  UINT64 ApicBase; // 0 in x2APIC mode
  UINT32 ApicId;
  UINT32 ApicVersion;
  UINT32 MicrocodeRevision;
  UINT32 Status;
  UINT32 Package;
  UINT32 ZeroField;
  UINT32 Core;
  UINT32 Thread;
  UINT32 BistResult;          // written by the AP start-up after the record is filled
  UINT32 CacheDescriptors[4]; // EAX, EBX, ECX, EDX of CPUID leaf 2
  UINT8 ReservedCC[20];
};

static_assert(sizeof(ProcessorIdentification) == 224);
static_assert(offsetof(ProcessorIdentification, CoreFrequency) == 0x00);
static_assert(offsetof(ProcessorIdentification, BusFrequency) == 0x08);
static_assert(offsetof(ProcessorIdentification, BrandValid) == 0x10);
static_assert(offsetof(ProcessorIdentification, Reserved11) == 0x11);
static_assert(offsetof(ProcessorIdentification, BrandString) == 0x12);
static_assert(offsetof(ProcessorIdentification, VersionToken) == 0x74);
static_assert(offsetof(ProcessorIdentification, ManufacturerToken) == 0x76);
static_assert(offsetof(ProcessorIdentification, Signature) == 0x78);
static_assert(offsetof(ProcessorIdentification, Family) == 0x88);
static_assert(offsetof(ProcessorIdentification, Voltage) == 0x8C);
static_assert(offsetof(ProcessorIdentification, Reserved8E) == 0x8E);
static_assert(offsetof(ProcessorIdentification, ApicBase) == 0x90);
static_assert(offsetof(ProcessorIdentification, ApicId) == 0x98);
static_assert(offsetof(ProcessorIdentification, ApicVersion) == 0x9C);
static_assert(offsetof(ProcessorIdentification, MicrocodeRevision) == 0xA0);
static_assert(offsetof(ProcessorIdentification, Status) == 0xA4);
static_assert(offsetof(ProcessorIdentification, Package) == 0xA8);
static_assert(offsetof(ProcessorIdentification, ZeroField) == 0xAC);
static_assert(offsetof(ProcessorIdentification, Core) == 0xB0);
static_assert(offsetof(ProcessorIdentification, Thread) == 0xB4);
static_assert(offsetof(ProcessorIdentification, BistResult) == 0xB8);
static_assert(offsetof(ProcessorIdentification, CacheDescriptors) == 0xBC);
static_assert(offsetof(ProcessorIdentification, ReservedCC) == 0xCC);

// Fills Record on the processor it describes: everything read belongs to the calling processor,
// except the state and disable cause of processor ProcessorNumber. Always EFI_SUCCESS.
EFI_STATUS FillProcessorIdentification(UINT64 ProcessorNumber, ProcessorIdentification* Record);

// Ticks of the time-stamp counter per microsecond, counted across a 3000-microsecond stall of
// the platform CPU protocol with the calling processor's interrupts off.
UINT64 MeasureCoreFrequency();
// Core frequency over the bus ratio of MSR 0x198; 0 when the ratio reads 0.
UINT64 GetBusFrequency(UINT64 CoreFrequency);

BOOLEAN IsGenuineVendor();
// Whether the highest extended leaf reaches Leaf: below it a processor answers some other leaf's
// data.
BOOLEAN HasExtendedLeaf(UINT32 Leaf);
// BrandString holds BrandStringLength + 1 characters; it is written only when the brand is valid.
VOID ReadBrandString(BOOLEAN* BrandValid, CHAR16* BrandString, UINT16* VersionToken);
UINT16 GetManufacturerToken();
UINT32 GetProcessorFamily();
UINT16 GetProcessorVoltage();
UINT32 GetMicrocodeRevision();
UINT32 GetProcessorStatus(UINT64 ProcessorNumber);
VOID GetProcessorLocation(UINT32* Package, UINT32* ZeroField, UINT32* Core, UINT32* Thread);
