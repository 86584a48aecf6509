// WhoAmI: the calling processor's number, found by its local APIC ID. APs call it from inside
// their procedures, so it reads only the blocks and the processor's own APIC.
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_system_data.h"
#include "driver/mp/shared_field.h"

EFIAPI EFI_STATUS WhoAmI(EFI_MP_SERVICES_PROTOCOL*, UINTN* ProcessorNumber) {
  if (ProcessorNumber == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr) {
    *ProcessorNumber = 0;
    return EFI_SUCCESS;
  }
  UINT32 ApicId = GetLocalApicInfo(nullptr, nullptr);
  UINT64 NumberOfCpus = ReadShared64(&Record->NumberOfCpus);
  UINT64 Number = 0;
  while (BelowCpuCount(Number, NumberOfCpus) &&
         ReadShared32(&Record->CpuData[Number].ApicId) != ApicId) {
    Number++;
  }
  *ProcessorNumber = Number < MaximumCpus ? Number : NumberOfCpus;
  return EFI_SUCCESS;
}
