// The two platform formats the processor driver reads, as their interface agreement lays them out:
// the platform CPU protocol (a record of functions and settings read by offset) and the 272-byte
// PlatformCpuInfo record an earlier boot phase passes in a GUID HOB.
#pragma once

#include "qemu/platform/uefi/base_types.h"

// The platform CPU protocol's slots, by byte offset from the interface.
constexpr UINTN PlatformStallOffset = 0x08;
constexpr UINTN PlatformNextMicrocodePatchOffset = 0x10;
constexpr UINTN PlatformGetMpValuesOffset = 0x18;
constexpr UINTN PlatformMiscEnableBit6Offset = 0x20;
constexpr UINTN PlatformProcessorCountsOffset = 0x28;
constexpr UINTN PlatformProcessorRecordValuesOffset = 0x30;
constexpr UINTN PlatformVirtualWireModeOffset = 0x64;
// The last setting is the 32-bit processor-family selector at 0xA0.
constexpr UINTN PlatformCpuProtocolSize = 0xA8;

constexpr UINTN CacheDescriptorCount = 72;

struct __attribute__((packed)) PLATFORM_CPU_INFO {
  UINT8 Reserved000[0x46];
  UINT32 VariantCode;
  UINT8 Reserved04A[0x0B];
  UINT8 SelectionSignatureByte2;
  UINT8 SelectionSignatureByte1;
  UINT8 SelectionSignatureByte0;
  UINT8 Reserved058[0x14];
  UINT8 CacheDescriptors[CacheDescriptorCount];
  UINT32 FeatureWord0;
  UINT32 FeatureWord1;
  UINT8 Capable200;
  UINT8 Reserved0BD[2];
  UINT8 Capable040;
  UINT8 Reserved0C0[2];
  UINT8 Capable008;
  UINT8 Capable001;
  UINT8 Capable002;
  UINT8 Capable400;
  UINT8 Reserved0C6[6];
  UINT32 FeatureWord2;
  UINT32 FeatureWord3;
  UINT32 FeatureWord4;
  UINT32 FeatureWord5;
  UINT8 Reserved0DC[2];
  UINT8 Capable004;
  UINT8 Reserved0DF;
  UINT16 ThreadCountValid;
  UINT8 Reserved0E2[4];
  UINT8 MaxCState;
  UINT8 Reserved0E7[8];
  UINT8 LogicalCount;
  UINT8 CoreCount;
  UINT8 ThreadsPerCoreCode;
  UINT8 Reserved0F2[4];
  UINT8 PhysicalAddressBits;
  UINT8 Reserved0F7[14];
  UINT8 FeatureControlBit3;
  UINT8 Reserved106[10];
};
static_assert(sizeof(PLATFORM_CPU_INFO) == 0x110);
static_assert(offsetof(PLATFORM_CPU_INFO, VariantCode) == 0x046);
static_assert(offsetof(PLATFORM_CPU_INFO, SelectionSignatureByte2) == 0x055);
static_assert(offsetof(PLATFORM_CPU_INFO, CacheDescriptors) == 0x06C);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord0) == 0x0B4);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable200) == 0x0BC);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable400) == 0x0C5);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord2) == 0x0CC);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable004) == 0x0DE);
static_assert(offsetof(PLATFORM_CPU_INFO, ThreadCountValid) == 0x0E0);
static_assert(offsetof(PLATFORM_CPU_INFO, MaxCState) == 0x0E6);
static_assert(offsetof(PLATFORM_CPU_INFO, LogicalCount) == 0x0EF);
static_assert(offsetof(PLATFORM_CPU_INFO, PhysicalAddressBits) == 0x0F6);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureControlBit3) == 0x105);
