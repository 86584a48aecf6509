// SendIPI: one inter-processor interrupt to an AP, by its APIC ID, edge-triggered and asserted.
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_system_data.h"
#include "driver/mp/shared_field.h"

namespace {

constexpr UINTN VectorCount = 256;
constexpr UINTN DeliveryModeCount = 7; // fixed to start-up; 7 is reserved
constexpr UINTN DeliveryModeSmi = 2;
constexpr UINTN DeliveryModeReserved = 3;
// A fixed or lowest-priority IPI with a vector below 16 is an illegal vector the APIC does not
// deliver; 16 to 31 are the exception vectors, whose handlers would take it for an exception.
constexpr UINTN FirstInterruptVector = 32;

// An IPI that does nothing (a reserved mode, an illegal vector) or harm (an exception vector).
BOOLEAN IpiRefused(UINTN VectorNumber, UINTN DeliveryMode) {
  if (VectorNumber >= VectorCount || DeliveryMode >= DeliveryModeCount ||
      DeliveryMode == DeliveryModeReserved) {
    return TRUE;
  }
  return (DeliveryMode == ApicDeliveryModeFixed ||
          DeliveryMode == ApicDeliveryModeLowestPriority) &&
         VectorNumber < FirstInterruptVector;
}

} // namespace

// An SMI and an INIT carry no vector: whatever the caller gave is sent as 0.
EFIAPI EFI_STATUS SendIPI(EFI_MP_SERVICES_PROTOCOL*, UINTN ProcessorNumber, UINTN VectorNumber,
                          UINTN DeliveryMode) {
  if (EFI_ERROR(CheckCalledOnBsp())) {
    return EFI_DEVICE_ERROR;
  }
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || ProcessorNumber >= ReadShared64(&Record->NumberOfCpus) ||
      ProcessorNumber >= MaximumCpus) {
    return EFI_INVALID_PARAMETER;
  }
  if (ProcessorNumber == ReadShared64(&Record->BspNumber) ||
      IpiRefused(VectorNumber, DeliveryMode)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DeliveryMode == DeliveryModeSmi || DeliveryMode == ApicDeliveryModeInit) {
    VectorNumber = 0;
  }
  UINT32 ApicId = ReadShared32(&Record->CpuData[ProcessorNumber].ApicId);
  return SendApicIpi(ApicNoShorthand, ApicId, static_cast<UINT32>(VectorNumber),
                     static_cast<UINT32>(DeliveryMode), ApicTriggerModeEdge, TRUE);
}
