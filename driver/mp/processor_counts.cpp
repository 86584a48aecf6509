// The platform's four processor counts: the maximum that sizes the stack area, and the choice of
// one processor per package for the Data Hub records.
#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/left_out.h"
#include "driver/mp/mp_startup.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/uefi/guids.h"

namespace {

// The product of the four counts in 64 bits, held at ~0 where it would pass it.
UINT64 CountProduct(UINT32 A, UINT32 B, UINT32 C, UINT32 D) {
  UINT64 Product = static_cast<UINT64>(A) * B;
  if (__builtin_mul_overflow(Product, static_cast<UINT64>(C), &Product) ||
      __builtin_mul_overflow(Product, static_cast<UINT64>(D), &Product)) {
    return ~0ull;
  }
  return Product;
}

} // namespace

// The counts are outside input: their product is taken in 64 bits without wrapping, and a product
// of 0 (no stack at all) or above the 64 processors the data describes is replaced by 64. A
// product above 64 is kept in PlatformCountCapped and reported: the processors beyond are left
// out.
UINT64 MaximumProcessorCount() {
  PlatformCountCapped = 0;
  UINT32 A = 0, B = 0, C = 0, D = 0;
  if (EFI_ERROR(PlatformProcessorCounts(&A, &B, &C, &D))) {
    return MaximumCpus;
  }
  UINT64 Product = CountProduct(A, B, C, D);
  if (Product == 0) {
    return MaximumCpus;
  }
  if (Product > MaximumCpus) {
    PlatformCountCapped = Product;
    ReportCpuStatusCode(CpuErrorMinor, CpuCountBeyondSupported,
                        Product > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(Product),
                        &EFI_STANDARD_CALLER_ID_GUID, nullptr);
    return MaximumCpus;
  }
  return Product;
}
