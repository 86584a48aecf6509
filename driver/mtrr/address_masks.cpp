// MTRR address masks. Every address field of an MTRR is as wide as the processor's physical
// address: a mask that left out its upper bits would make the pair cover a copy of its range every
// 2^W bytes. The platform's width only bounds the ranges a request may name. Variable masks that
// an earlier boot phase programmed for 36 address bits are widened to the processor's full width.
#include "driver/arch/primitives.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/processor/cpuid_leaves.h"

namespace {

// 52 bits is the widest physical address an x86-64 processor has. A processor without the
// address-size leaf has 36 (it has PAE, as long mode needs); a report under 32 is none a processor
// with long mode gives, and is taken as those 36.
constexpr UINT32 WidestAddressWidth = 52;
constexpr UINT32 NarrowestAddressWidth = 32;
constexpr UINT32 WidthWithoutAddressSizeLeaf = 36;
constexpr UINT32 EarlierPhaseMaskWidth = 36;

} // namespace

UINT32 ProcessorAddressWidth() {
  CpuidResult Result{};
  CpuidQuery(CpuidHighestExtended, &Result);
  if (Result.Eax < CpuidAddressSizes) {
    return WidthWithoutAddressSizeLeaf;
  }
  CpuidQuery(CpuidAddressSizes, &Result);
  UINT32 Width = Result.Eax & 0xFF;
  if (Width < NarrowestAddressWidth) {
    return WidthWithoutAddressSizeLeaf;
  }
  return Width > WidestAddressWidth ? WidestAddressWidth : Width;
}

// PhysicalAddressBits comes from a variable the OS can write: outside input. A width the processor
// does not have, or none (under 32, 0 when no record was found), gives the processor's own.
UINT32 RequestAddressWidth(UINT32 ProcessorWidth) {
  UINT32 Width = PlatformCpuInfo.PhysicalAddressBits;
  if (Width < NarrowestAddressWidth || Width > ProcessorWidth) {
    return ProcessorWidth;
  }
  return Width;
}

UINT64 AddressBitsMask(UINT32 Width) {
  if (Width >= 64) {
    return ~0ull;
  }
  return (1ull << Width) - 1;
}

VOID InitMtrrAddressMasks() {
  UINT32 Width = ProcessorAddressWidth();
  ValidBitsMask = AddressBitsMask(Width);
  ValidAddressMask = ValidBitsMask & ~MtrrPageOffsetMask;
  RequestBitsMask = AddressBitsMask(RequestAddressWidth(Width));
  UINT64 High = ValidBitsMask & ~AddressBitsMask(EarlierPhaseMaskWidth);
  if (High == 0) {
    return;
  }
  PreMtrrChange();
  UINT32 Count = VariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Count; Pair++) {
    UINT64 Mask = ReadMsr(VariableMaskMsr(Pair));
    if ((Mask & MtrrMaskValid) != 0) {
      WriteMsr(VariableMaskMsr(Pair), Mask | High);
    }
  }
  PostMtrrChange();
}
