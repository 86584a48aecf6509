// Register access to the calling processor's local APIC in either mode.
#include "driver/arch/primitives.h"
#include "driver/mp/local_apic.h"

// Takes the APIC base from the MSR, and reaches a register by MSR or by memory-mapped address as
// the caller's X2Apic says, which must match the processor's current mode.
UINT64 LocalApicBase() {
  return ReadMsr(ApicBaseMsr) & ApicBaseAddressMask;
}

UINT64 ReadApicRegister(BOOLEAN X2Apic, UINT32 Msr, UINT64 Address) {
  if (X2Apic) {
    return ReadMsr(Msr);
  }
  return MmioRead32(Address);
}

VOID WriteApicRegister(BOOLEAN X2Apic, UINT32 Msr, UINT64 Address, UINT64 Value) {
  if (X2Apic) {
    WriteMsr(Msr, Value);
    return;
  }
  // Msr names the register in xAPIC mode too: only the ICR has a high half to write.
  if (Msr == X2ApicIcrMsr) {
    MmioWrite32(Address + XApicIcrHighOffset, static_cast<UINT32>(Value >> 32));
  }
  MmioWrite32(Address, static_cast<UINT32>(Value));
}
