// Sending an inter-processor interrupt through the calling processor's ICR.
#include "driver/core/service_layer.h"
#include "driver/mp/local_apic.h"

namespace {

constexpr UINTN IpiDeliveryCheckMicroseconds = 10;
constexpr UINTN IpiSettleMicroseconds = 100;

} // namespace

EFI_STATUS SendApicIpi(UINT32 Shorthand, UINT32 ApicId, UINT32 Vector, UINT32 DeliveryMode,
                       UINT32 TriggerMode, BOOLEAN Assert) {
  BOOLEAN X2Apic = IsX2ApicEnabled();
  // The low half is built up bit by bit: an INIT (mode 5) with vector 0, level-triggered and
  // asserted, comes to 0x500 | 0x8000 | 0x4000 = 0xC500.
  UINT32 Low = Vector | (DeliveryMode << IcrDeliveryModeShift);
  if (TriggerMode == ApicTriggerModeLevel) {
    Low |= IcrLevelTriggered;
  }
  if (Assert) {
    Low |= IcrAssert;
  }
  // Stays in place for the two shorthands, which pick the targets themselves; only ApicNoShorthand
  // uses ApicId.
  UINT32 Destination = IcrDefaultDestination;
  switch (Shorthand) {
  case ApicNoShorthand:
    // x2APIC takes the ID as the whole high half, xAPIC only in its bits 31-24, so ID 3 becomes
    // 0x03000000.
    Destination = X2Apic ? ApicId : ApicId << XApicDestinationShift;
    break;
  case ApicAllIncludingSelf:
    Low |= IcrShorthandAllIncludingSelf;
    break;
  case ApicAllExcludingSelf:
    Low |= IcrShorthandAllExcludingSelf;
    break;
  default:
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Icr = LocalApicBase() + XApicIcrLowRegister;
  WriteApicRegister(X2Apic, X2ApicIcrMsr, Icr, (static_cast<UINT64>(Destination) << 32) | Low);
  StallMicroseconds(IpiDeliveryCheckMicroseconds);
  if ((ReadApicRegister(X2Apic, X2ApicIcrMsr, Icr) & IcrDeliveryPending) != 0) {
    // The command has already been written, so the interrupt may still arrive after this return.
    return EFI_NOT_READY;
  }
  StallMicroseconds(IpiSettleMicroseconds);
  return EFI_SUCCESS;
}
