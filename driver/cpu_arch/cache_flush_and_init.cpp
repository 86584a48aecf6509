// FlushDataCache and Init. The flush acts on the whole cache hierarchy of the calling processor:
// the range is ignored, and no other processor is asked to flush.
#include "driver/arch/primitives.h"
#include "driver/cpu_arch/cpu_arch_protocol.h"

EFIAPI EFI_STATUS FlushDataCache(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64,
                                 EFI_CPU_FLUSH_TYPE FlushType) {
  switch (FlushType) {
  case EfiCpuFlushTypeWriteBackInvalidate:
    CacheWriteBackInvalidate();
    return EFI_SUCCESS;
  case EfiCpuFlushTypeInvalidate:
    CacheInvalidate();
    return EFI_SUCCESS;
  default:
    // A write-back that keeps the lines has no instruction of its own here.
    return EFI_UNSUPPORTED;
  }
}

EFIAPI EFI_STATUS Init(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) {
  return EFI_UNSUPPORTED;
}
