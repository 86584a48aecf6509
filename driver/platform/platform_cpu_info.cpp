// The checked readings of the fields of the driver's PlatformCpuInfo.
#include "driver/platform/platform_cpu_info.h"
#include "driver/records/cache_descriptor_table.h"

UINT32 PlatformSelectionSignature() {
  // Byte2 ends up highest: bytes 2, 1, 0 of 0x01, 0x02, 0x03 give 0x010203.
  return (UINT32(PlatformCpuInfo.SelectionSignatureByte2) << 16) |
         (UINT32(PlatformCpuInfo.SelectionSignatureByte1) << 8) |
         UINT32(PlatformCpuInfo.SelectionSignatureByte0);
}

UINT64 PlatformThreadsPerCore() {
  if (PlatformCpuInfo.ThreadCountValid == 0 || PlatformCpuInfo.CoreCount == 0) {
    return 1;
  }
  return PlatformCpuInfo.LogicalCount / PlatformCpuInfo.CoreCount;
}

// The mask covers the low APIC ID bits that number threads within a core: one bit for code 2, two
// for 3 and 4, three from 5 up. Code 0 is handled like 3 and 4.
UINT32 PlatformSecondaryThreadMask() {
  UINT8 Code = PlatformCpuInfo.ThreadsPerCoreCode;
  if (Code == 1) {
    return 0;
  }
  if (Code == 2) {
    return 1;
  }
  if (Code == 0 || Code == 3 || Code == 4) {
    return 3;
  }
  return 7;
}

BOOLEAN PlatformHasThirdLevelCache() {
  for (UINTN Index = 0; Index < CacheDescriptorCount; Index++) {
    UINT8 Descriptor = PlatformCpuInfo.CacheDescriptors[Index];
    if (Descriptor == 0 || Descriptor == 0x40) {
      return FALSE;
    }
    if (IsThirdLevelCacheDescriptor(Descriptor)) {
      return TRUE;
    }
  }
  return FALSE;
}
