// SetMemoryAttributes: the argument checks, the fixed ranges below 1 MiB, the variable pairs for
// the rest, and the hand-over of the BSP's MTRRs to the APs once the MP services exist.
#include "driver/mtrr/memory_attributes.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/mtrr/gcd_refresh.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/mp_services.h"

namespace {

// Base and Length are whole pages inside the address width, and so is the range's end: a range
// running past the width would wrap into low memory once its pairs are masked to the width.
BOOLEAN RangeFitsAddressWidth(UINT64 BaseAddress, UINT64 Length) {
  if ((BaseAddress & ~ValidAddressMask) != 0 || (Length & ~ValidAddressMask) != 0) {
    return FALSE;
  }
  return Length - 1 <= ValidBitsMask - BaseAddress;
}

// Every enabled AP takes the BSP's MTRRs, one at a time. Before the MP services are installed the
// APs take them when they start.
VOID PropagateMtrrsToAps() {
  if (BootServices == nullptr) {
    return;
  }
  VOID* Interface = nullptr;
  if (EFI_ERROR(
          BootServices->LocateProtocol(&EFI_MP_SERVICES_PROTOCOL_GUID, nullptr, &Interface)) ||
      Interface == nullptr) {
    return;
  }
  EFI_MP_SERVICES_PROTOCOL* MpServices = static_cast<EFI_MP_SERVICES_PROTOCOL*>(Interface);
  SaveMtrrs();
  MpServices->StartupAllAPs(MpServices, LoadSavedMtrrs, TRUE, nullptr, 0, nullptr, nullptr);
}

} // namespace

EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  if (GcdSyncPending) {
    return EFI_SUCCESS;
  }
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!RangeFitsAddressWidth(BaseAddress, Length)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 Type = MemoryTypeFromAttribute(Attributes);
  if (Type == MemoryTypeInvalid) {
    return EFI_UNSUPPORTED;
  }
  // A processor without WC, or without the fixed-range registers that type the first MiB, cannot
  // hold the request: its MTRR writes would fault.
  if (Type == MemoryTypeWriteCombining && !SupportsWriteCombining()) {
    return EFI_UNSUPPORTED;
  }
  if (BaseAddress < FixedMtrrLimit && !HasFixedRangeMtrrs()) {
    return EFI_UNSUPPORTED;
  }
  while (BaseAddress < FixedMtrrLimit && Length > 0) {
    PreMtrrChange();
    EFI_STATUS Status = ProgramFixedMtrr(Type, &BaseAddress, &Length);
    PostMtrrChange();
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  EFI_STATUS Status = EFI_SUCCESS;
  if (Length != 0) {
    Status = SetVariableMtrrRange(Type, BaseAddress, Length);
  }
  PropagateMtrrsToAps();
  return Status;
}
