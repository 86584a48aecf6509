// Who may call the MP services, and one call at a time.
#include "driver/mp/mp_call_guard.h"

#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_system_data.h"
#include "driver/mp/shared_field.h"

EFI_STATUS CheckCalledOnBsp() {
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || Record->NumberOfCpus == 0) {
    return EFI_SUCCESS;
  }
  UINTN Caller = 0;
  WhoAmI(nullptr, &Caller);
  return Caller == ReadShared64(&Record->BspNumber) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS BeginExclusiveMpCall() {
  EFI_STATUS Status = CheckCalledOnBsp();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (__atomic_exchange_n(&MpCallInProgress, 1, __ATOMIC_ACQUIRE) != 0) {
    return EFI_NOT_READY;
  }
  return EFI_SUCCESS;
}

VOID EndExclusiveMpCall() {
  __atomic_store_n(&MpCallInProgress, 0, __ATOMIC_RELEASE);
}
