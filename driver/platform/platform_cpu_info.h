// PlatformCpuInfo: the 272-byte record in which an earlier boot phase describes the platform's
// processors. It is a stored format produced outside the driver: the fields sit at fixed offsets
// with no alignment, and every value in it is untrusted input. Code that turns a field into a
// shift, a divisor or a loop bound goes through the checked helpers below.
#pragma once

#include "driver/uefi/base_types.h"

constexpr UINTN PlatformCpuInfoSize = 272;
constexpr UINTN CacheDescriptorCount = 72;

struct __attribute__((packed)) PLATFORM_CPU_INFO {
  UINT8 Reserved000[0x46];
  UINT32 VariantCode;
  UINT8 Reserved04A[11];
  UINT8 SelectionSignatureByte2;
  UINT8 SelectionSignatureByte1;
  UINT8 SelectionSignatureByte0;
  UINT8 Reserved058[20];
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
  UINT8 Reserved0DF[1];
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

static_assert(sizeof(PLATFORM_CPU_INFO) == PlatformCpuInfoSize);
static_assert(offsetof(PLATFORM_CPU_INFO, VariantCode) == 0x046);
static_assert(offsetof(PLATFORM_CPU_INFO, SelectionSignatureByte2) == 0x055);
static_assert(offsetof(PLATFORM_CPU_INFO, SelectionSignatureByte1) == 0x056);
static_assert(offsetof(PLATFORM_CPU_INFO, SelectionSignatureByte0) == 0x057);
static_assert(offsetof(PLATFORM_CPU_INFO, CacheDescriptors) == 0x06C);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord0) == 0x0B4);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord1) == 0x0B8);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable200) == 0x0BC);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable040) == 0x0BF);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable008) == 0x0C2);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable001) == 0x0C3);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable002) == 0x0C4);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable400) == 0x0C5);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord2) == 0x0CC);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord3) == 0x0D0);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord4) == 0x0D4);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureWord5) == 0x0D8);
static_assert(offsetof(PLATFORM_CPU_INFO, Capable004) == 0x0DE);
static_assert(offsetof(PLATFORM_CPU_INFO, ThreadCountValid) == 0x0E0);
static_assert(offsetof(PLATFORM_CPU_INFO, MaxCState) == 0x0E6);
static_assert(offsetof(PLATFORM_CPU_INFO, LogicalCount) == 0x0EF);
static_assert(offsetof(PLATFORM_CPU_INFO, CoreCount) == 0x0F0);
static_assert(offsetof(PLATFORM_CPU_INFO, ThreadsPerCoreCode) == 0x0F1);
static_assert(offsetof(PLATFORM_CPU_INFO, PhysicalAddressBits) == 0x0F6);
static_assert(offsetof(PLATFORM_CPU_INFO, FeatureControlBit3) == 0x105);

// The driver's one copy, filled by the entry and read-only afterwards.
extern PLATFORM_CPU_INFO PlatformCpuInfo;

// Fills PlatformCpuInfo from its variable, else from its GUID HOB, else leaves it zero.
VOID FillPlatformCpuInfo();

// The 24-bit signature compared in the BSP selection.
UINT32 PlatformSelectionSignature();

// Each processor's thread count: LogicalCount / CoreCount when ThreadCountValid is set, else 1.
// A CoreCount of 0 cannot divide; the record is then taken to describe one thread per core.
UINT64 PlatformThreadsPerCore();

// Mask applied to an APIC ID to tell a secondary thread; 0 means no processor is secondary.
UINT32 PlatformSecondaryThreadMask();

// True when the cache descriptors announce a third-level cache: one the descriptor table names a
// third-level cache comes before the end (0) or 0x40 ("no third-level cache"). The scan never
// leaves the 72-byte field: a field with no terminating descriptor answers "none".
BOOLEAN PlatformHasThirdLevelCache();
