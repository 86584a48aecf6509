// The legacy virtual-wire configuration: the legacy interrupt controller's output reaches the BSP
// as an ExtINT interrupt, through its LINT0 pin or through pin 0 of the I/O APIC.
#include "driver/arch/primitives.h"
#include "driver/mp/local_apic.h"
#include "driver/platform/platform_cpu_protocol.h"

namespace {

// Sets up the calling processor's local APIC: the spurious-vector register first, then LINT0 and
// LINT1. Only the BSP gets unmasked pins, and a non-zero platform mode moves its ExtINT delivery
// from LINT0 to pin 0 of the I/O APIC.
constexpr UINT32 SpuriousKeepMask = 0xFFFFFD0F; // clears the vector's high nibble and bit 9
constexpr UINT32 SpuriousEnabledVector0F = 0x10F;
constexpr UINT32 LvtKeepMask = 0xFFFE00FF; // clears vector, delivery mode, status, mask
constexpr UINT32 LvtExtInt = 0x700;
constexpr UINT32 LvtNmi = 0x400;
constexpr UINT32 LvtMasked = 0x10000;
constexpr UINT32 IoApicExtIntEntry = 0x700;
constexpr UINT32 IoApicDestinationShift = 24;

struct ApicAccess {
  BOOLEAN X2Apic;
  UINT64 Base;
};

UINT32 ReadRegister(const ApicAccess& Apic, UINT32 Msr, UINT64 Offset) {
  return static_cast<UINT32>(ReadApicRegister(Apic.X2Apic, Msr, Apic.Base + Offset));
}

VOID WriteRegister(const ApicAccess& Apic, UINT32 Msr, UINT64 Offset, UINT32 Value) {
  WriteApicRegister(Apic.X2Apic, Msr, Apic.Base + Offset, Value);
}

VOID RouteIoApicPin0ToThisProcessor() {
  // Each data write lands in the register selected by the index write before it, so the pairs must
  // stay together.
  MmioWrite8(IoApicIndexAddress, IoApicRedirection0Low);
  MmioWrite32(IoApicDataAddress, IoApicExtIntEntry);
  MmioWrite8(IoApicIndexAddress, IoApicRedirection0High);
  MmioWrite32(IoApicDataAddress, GetLocalApicInfo(nullptr, nullptr) << IoApicDestinationShift);
}

} // namespace

VOID ProgramVirtualWireMode(BOOLEAN IsBsp) {
  UINT32 Mode = PlatformDword(PlatformVirtualWireModeOffset);
  ApicAccess Apic = {IsX2ApicEnabled(), LocalApicBase()};

  // Bit 8 enables the APIC and must be set first: while it is software-disabled, its LVT entries
  // are forced masked and LINT0 could not be unmasked below.
  UINT32 Spurious = ReadRegister(Apic, X2ApicSpuriousVectorMsr, XApicSpuriousVectorRegister);
  WriteRegister(Apic, X2ApicSpuriousVectorMsr, XApicSpuriousVectorRegister,
                (Spurious & SpuriousKeepMask) | SpuriousEnabledVector0F);
  if (!IsBsp) {
    InterruptsOff();
  }

  UINT32 Lint0 = ReadRegister(Apic, X2ApicLint0Msr, XApicLint0Register);
  if (Mode == 0 && IsBsp) {
    // Bits 8 to 16 are replaced, so a masked 0x10000 becomes 0x700: ExtINT, unmasked.
    Lint0 = (Lint0 & LvtKeepMask) | LvtExtInt;
  } else {
    // In a non-zero mode this keeps the BSP from also taking the interrupt through LINT0.
    Lint0 |= LvtMasked;
  }
  WriteRegister(Apic, X2ApicLint0Msr, XApicLint0Register, Lint0);

  UINT32 Lint1 = ReadRegister(Apic, X2ApicLint1Msr, XApicLint1Register) & LvtKeepMask;
  // From a cleared entry the BSP gets 0x400 and an AP 0x10400.
  Lint1 |= IsBsp ? LvtNmi : LvtNmi | LvtMasked;
  WriteRegister(Apic, X2ApicLint1Msr, XApicLint1Register, Lint1);

  if (Mode != 0 && IsBsp) {
    RouteIoApicPin0ToThisProcessor();
  }
}
