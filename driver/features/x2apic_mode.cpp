// Switching the calling processor's local APIC to x2APIC mode. Every later access to the APIC
// (IPIs, WhoAmI, the virtual-wire set-up) reads the mode anew from MSR 0x1B.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"

// Only the APIC base changes: x2APIC mode has no companion bit in MSR 0x1A0, whose bit 10 is
// reserved on every processor that has x2APIC.
VOID EnableX2ApicMode() {
  WriteMsr(ApicBaseMsr, ReadMsr(ApicBaseMsr) | ApicBaseX2ApicMode);
}
