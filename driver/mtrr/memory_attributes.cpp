// SetMemoryAttributes: the argument checks, the fixed ranges below 1 MiB, the variable pairs for
// the rest, and the hand-over of the BSP's MTRRs to the APs once the MP services exist.
#include "driver/mtrr/memory_attributes.h"

#include "driver/arch/primitives.h"
#include "driver/core/service_layer.h"
#include "driver/mp/ap_mtrr_sync.h"
#include "driver/mp/hidden_threads.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mtrr/gcd_refresh.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/mtrr/variable_range_layout.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/protocols/mp_services.h"

namespace {

// Base and Length are whole pages inside the platform's address width, and so is the range's end:
// a range running past the width would wrap into low memory once its pairs are masked.
BOOLEAN RangeFitsAddressWidth(UINT64 BaseAddress, UINT64 Length) {
  UINT64 Pages = RequestBitsMask & ~MtrrPageOffsetMask;
  if ((BaseAddress & ~Pages) != 0 || (Length & ~Pages) != 0) {
    return FALSE;
  }
  return Length - 1 <= RequestBitsMask - BaseAddress;
}

BOOLEAN FixedWritesPending(const FixedMtrrWrite* Fixed, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Fixed[Index].Changes) {
      return TRUE;
    }
  }
  return FALSE;
}

// The bracket leaves the MTRRs and the fixed ranges enabled. A request that changes no register
// still needs it while either is off, or the range would not have the type it asked for.
BOOLEAN MtrrsEnabled() {
  UINT64 Enables = MtrrFixedRangeEnable | MtrrEnable;
  return (ReadMsr(MtrrDefaultTypeMsr) & Enables) == Enables;
}

// Every enabled AP takes the BSP's MTRRs, one at a time, or before it next runs a procedure.
// Before the MP services are installed the APs take them when they start.
VOID PropagateMtrrsToAps() {
  if (BootServices == nullptr) {
    return;
  }
  VOID* Interface = nullptr;
  if (EFI_ERROR(LocateProtocolInterface(&EFI_MP_SERVICES_PROTOCOL_GUID, &Interface)) ||
      Interface == nullptr) {
    return;
  }
  // Every processor keeps the same MTRRs, a secondary thread the platform leaves off included.
  BOOLEAN Outer = DriverOwnDispatch;
  DriverOwnDispatch = TRUE;
  HandMtrrsToAps();
  DriverOwnDispatch = Outer;
}

EFI_STATUS SetMemoryAttributesOnBsp(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                    UINT64 Attributes) {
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
  // Everything is decided first, so that the request is programmed inside one bracket, with no
  // state between its writes visible while caching is on, and no bracket at all when nothing
  // changes.
  FixedMtrrWrite Fixed[FixedMtrrCount] = {};
  UINT32 FixedCount = 0;
  EFI_STATUS FixedStatus = EFI_SUCCESS;
  while (BaseAddress < FixedMtrrLimit && Length > 0 && FixedCount < FixedMtrrCount) {
    FixedStatus = PlanFixedMtrr(Type, &BaseAddress, &Length, &Fixed[FixedCount]);
    if (EFI_ERROR(FixedStatus)) {
      break;
    }
    FixedCount++;
  }
  VariableMtrrPlan Variable{};
  EFI_STATUS Status = FixedStatus;
  if (!EFI_ERROR(Status) && Length != 0) {
    Status = PlanVariableMtrrRange(Type, BaseAddress, Length, &Variable);
  }
  // The registers of the fixed sub-ranges before a misaligned one are written all the same, and
  // the variable pairs only for a request that succeeds.
  BOOLEAN VariableWrites = !EFI_ERROR(Status) && VariableMtrrPlanWrites(&Variable);
  if (VariableWrites || FixedWritesPending(Fixed, FixedCount) || !MtrrsEnabled()) {
    PreMtrrChange();
    for (UINT32 Index = 0; Index < FixedCount; Index++) {
      if (Fixed[Index].Changes) {
        WriteMsr(Fixed[Index].Msr, Fixed[Index].Value);
      }
    }
    if (VariableWrites) {
      ApplyVariableMtrrPlan(&Variable);
    }
    PostMtrrChange();
  }
  if (EFI_ERROR(FixedStatus)) {
    return FixedStatus;
  }
  PropagateMtrrsToAps();
  return Status;
}

} // namespace

// The call holds the MP services while it changes the MTRRs and hands them on: a call made
// meanwhile (from a timer notification that runs while it waits for an AP), or one made while an
// MP services call waits, is refused with EFI_NOT_READY before anything changes; one made on an
// AP with EFI_DEVICE_ERROR.
EFI_STATUS SetMemoryAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes) {
  if (GcdSyncPending) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = BeginExclusiveMpCall();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  Status = SetMemoryAttributesOnBsp(BaseAddress, Length, Attributes);
  EndExclusiveMpCall();
  return Status;
}
