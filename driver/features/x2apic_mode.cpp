// Switching the calling processor's local APIC to x2APIC mode. Every later access to the APIC
// (IPIs, WhoAmI, the virtual-wire set-up) reads the mode anew from MSR 0x1B.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/mp/local_apic.h"

VOID EnableX2ApicMode() {
  UINT64 ApicBase = ReadMsr(ApicBaseMsr) | ApicBaseX2ApicMode;
  UINT64 MiscEnable = ReadMsr(MiscEnableMsr) | MiscEnableX2ApicCompanion;
  WriteMsr(MiscEnableMsr, MiscEnable);
  WriteMsr(ApicBaseMsr, ApicBase);
}
