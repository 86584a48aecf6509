// The platform's four processor counts: the maximum that sizes the stack area.
#include "driver/mp/mp_startup.h"
#include "driver/platform/platform_cpu_protocol.h"

// The counts are outside input: their product is taken in 64 bits, so no value wraps, and a
// product of 0 (no stack at all) or above the 64 processors the data describes is replaced by 64.
UINT64 MaximumProcessorCount() {
  UINT32 A = 0, B = 0, C = 0, D = 0;
  if (EFI_ERROR(PlatformProcessorCounts(&A, &B, &C, &D))) {
    return MaximumCpus;
  }
  UINT64 Product = static_cast<UINT64>(A) * B;
  if (Product > MaximumCpus) {
    return MaximumCpus;
  }
  Product *= C;
  if (Product > MaximumCpus) {
    return MaximumCpus;
  }
  Product *= D;
  if (Product == 0 || Product > MaximumCpus) {
    return MaximumCpus;
  }
  return Product;
}
