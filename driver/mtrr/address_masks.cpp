// MTRR address masks from the platform's physical-address width. Variable masks that an earlier
// boot phase programmed for 36 address bits are widened to the platform's full width.
#include "driver/mtrr/mtrr_model.h"
#include "driver/arch/primitives.h"
#include "driver/platform/platform_cpu_info.h"

UINT64 ValidBitsMask;
UINT64 ValidAddressMask;

namespace {

// The width comes from the platform record and is outside input. 52 bits is the widest physical
// address an x86-64 processor has; a wider mask would set reserved MTRR bits. A width under 32
// (0 when no record was found) is none a processor with long mode has; 36 is the narrowest such
// width, and with it no variable mask is widened.
constexpr UINT32 WidestAddressWidth = 52;
constexpr UINT32 NarrowestAcceptedWidth = 32;
constexpr UINT32 FallbackAddressWidth = 36;
constexpr UINT32 EarlierPhaseMaskWidth = 36;
constexpr UINT32 ExtendedLeafRange = 0x80000000;
constexpr UINT32 AddressSizeLeaf = 0x80000008;
// A processor without the address-size leaf has 36 address bits (it has PAE, as long mode needs).
constexpr UINT32 WidthWithoutAddressSizeLeaf = 36;

// The processor's own width, from the address-size leaf when it has one.
UINT32 ProcessorAddressWidth() {
  CpuidResult Result{};
  CpuidQuery(ExtendedLeafRange, &Result);
  if (Result.Eax < AddressSizeLeaf) {
    return WidthWithoutAddressSizeLeaf;
  }
  CpuidQuery(AddressSizeLeaf, &Result);
  return Result.Eax & 0xFF;
}

} // namespace

UINT32 MtrrAddressWidth() {
  UINT32 Width = PlatformCpuInfo.PhysicalAddressBits;
  if (Width > WidestAddressWidth) {
    Width = WidestAddressWidth;
  } else if (Width < NarrowestAcceptedWidth) {
    Width = FallbackAddressWidth;
  }
  // A mask bit beyond the processor's own width is reserved and its write faults, so a platform
  // record claiming more than the processor has is held to the processor's width.
  UINT32 Processor = ProcessorAddressWidth();
  if (Processor >= NarrowestAcceptedWidth && Processor < Width) {
    Width = Processor;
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
  ValidBitsMask = AddressBitsMask(MtrrAddressWidth());
  ValidAddressMask = ValidBitsMask & ~MtrrPageOffsetMask;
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
