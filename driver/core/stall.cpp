// A microsecond stall through the pre-memory stall PPI or the boot services, whichever the entry
// was given.
#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"

EFI_STATUS StallMicroseconds(UINTN Microseconds) {
  if (PeiServicesPointer != nullptr) {
    VOID* Ppi = nullptr;
    EFI_STATUS Status =
        (*PeiServicesPointer)
            ->LocatePpi(PeiServicesPointer, &EFI_PEI_STALL_PPI_GUID, 0, nullptr, &Ppi);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    EFI_PEI_STALL_PPI* Stall = static_cast<EFI_PEI_STALL_PPI*>(Ppi);
    return Stall->Stall(PeiServicesPointer, Stall, Microseconds);
  }
  return StallBootServices->Stall(Microseconds);
}
