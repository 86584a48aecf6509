// MTRRCAP (0xFE) gives the pair count; MTRR_DEF_TYPE (0x2FF) the enables and the default type; the
// eleven fixed-range registers cover the first MiB; pairs at 0x200 + 2n. Fixed ranges win below
// 1 MiB when enabled; among matching pairs UC wins, WT wins over WB, and any other mix is
// undefined.
#include "qemu/platform/mtrr_readback.h"

#include "qemu/platform/hardware.h"
#include "qemu/platform/serial_log.h"

namespace {

// Takes a snapshot of the calling processor's MTRRs and answers questions from that copy alone.
// ReadMtrrs fills an MtrrState; the compare, lookup and log functions then work on it without
// touching the hardware, so a state read before a change can be held against one read after it.
// They use PairCount as an array bound, so the state has to be filled first.
constexpr uint32_t MsrMtrrCap = 0xFE;
constexpr uint32_t MsrDefType = 0x2FF;
constexpr uint32_t MsrPhysBase0 = 0x200;
constexpr uint64_t DefTypeEnable = 1 << 11;
constexpr uint64_t DefTypeFixedEnable = 1 << 10;
constexpr uint64_t MaskValid = 1 << 11;
constexpr uint8_t TypeUc = 0, TypeWt = 4, TypeWb = 6;

const uint32_t FixedMsrs[FixedRangeRegisterCount] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                                     0x26B, 0x26C, 0x26D, 0x26E, 0x26F};

// Each register packs eight types, the lowest range in the lowest byte, and the cast keeps just
// the selected one. Address must be below 1 MiB, or the index runs past Fixed.
uint8_t FixedTypeOf(const MtrrState& State, uint64_t Address) {
  if (Address < 0x80000) {
    return uint8_t(State.Fixed[0] >> (8 * (Address >> 16)));
  }
  if (Address < 0xC0000) {
    uint64_t Offset = Address - 0x80000;
    return uint8_t(State.Fixed[1 + (Offset >> 17)] >> (8 * ((Offset >> 14) & 7)));
  }
  uint64_t Offset = Address - 0xC0000;
  // 4 KiB ranges, 32 KiB per register: 0xC9000 has offset 0x9000, which selects Fixed[4], byte 1.
  return uint8_t(State.Fixed[3 + (Offset >> 15)] >> (8 * ((Offset >> 12) & 7)));
}

} // namespace

void ReadMtrrs(MtrrState* State) {
  State->Capability = hw::ReadMsr(MsrMtrrCap);
  State->DefaultType = hw::ReadMsr(MsrDefType);
  unsigned Count = unsigned(State->Capability & 0xFF);
  // The clamp keeps later loops inside Base and Mask, whatever count the processor reports.
  State->PairCount = Count > MaximumVariablePairs ? MaximumVariablePairs : Count;
  for (unsigned Index = 0; Index < FixedRangeRegisterCount; Index++) {
    // Bit 8 reports fixed-range support; RDMSR of a register the processor lacks would raise a
    // general-protection fault.
    State->Fixed[Index] = (State->Capability & (1 << 8)) != 0 ? hw::ReadMsr(FixedMsrs[Index]) : 0;
  }
  for (unsigned Pair = 0; Pair < MaximumVariablePairs; Pair++) {
    bool Present = Pair < State->PairCount;
    State->Base[Pair] = Present ? hw::ReadMsr(MsrPhysBase0 + 2 * Pair) : 0;
    State->Mask[Pair] = Present ? hw::ReadMsr(MsrPhysBase0 + 2 * Pair + 1) : 0;
  }
}

bool SameMtrrs(const MtrrState& A, const MtrrState& B) {
  if (A.DefaultType != B.DefaultType || A.PairCount != B.PairCount) {
    return false;
  }
  for (unsigned Index = 0; Index < FixedRangeRegisterCount; Index++) {
    if (A.Fixed[Index] != B.Fixed[Index]) {
      return false;
    }
  }
  for (unsigned Pair = 0; Pair < A.PairCount; Pair++) {
    if (A.Base[Pair] != B.Base[Pair] || A.Mask[Pair] != B.Mask[Pair]) {
      return false;
    }
  }
  return true;
}

uint8_t MemoryTypeOf(const MtrrState& State, uint64_t Address, unsigned PhysicalAddressBits) {
  if ((State.DefaultType & DefTypeEnable) == 0) {
    return TypeUc;
  }
  if (Address < 0x100000 && (State.DefaultType & DefTypeFixedEnable) != 0) {
    return FixedTypeOf(State, Address);
  }
  // Drops the type and valid bits and anything above the physical width; 36 bits give 0xFFFFFF000.
  // A shift by 64 would be undefined, hence the separate case.
  uint64_t AddressMask =
      (PhysicalAddressBits >= 64 ? ~uint64_t(0) : (uint64_t(1) << PhysicalAddressBits) - 1) &
      ~uint64_t(0xFFF);
  bool Matched = false;
  uint8_t Type = 0;
  for (unsigned Pair = 0; Pair < State.PairCount; Pair++) {
    if ((State.Mask[Pair] & MaskValid) == 0) {
      continue;
    }
    uint64_t Mask = State.Mask[Pair] & AddressMask;
    // With base 0x08000000 and mask 0xFFF000000, 0x08FFFFFF matches and 0x09000000 does not.
    if ((Address & Mask) != (State.Base[Pair] & AddressMask & Mask)) {
      continue;
    }
    uint8_t PairType = uint8_t(State.Base[Pair] & 0xFF);
    if (!Matched) {
      Type = PairType;
      Matched = true;
    } else if (Type == TypeUc || PairType == TypeUc) {
      Type = TypeUc;
    } else if ((Type == TypeWt && PairType == TypeWb) || (Type == TypeWb && PairType == TypeWt)) {
      // Both orders are tested, because the pair numbers say nothing about precedence.
      Type = TypeWt;
    } else if (Type != PairType) {
      return MemoryTypeUnknown;
    }
  }
  return Matched ? Type : uint8_t(State.DefaultType & 0xFF);
}

void LogMtrrs(const char* Label, const MtrrState& State, uint32_t ApicId) {
  LogBegin("mtrrs");
  LogString("label", Label);
  LogDecimal("apic_id", ApicId);
  LogHex("mtrrcap", State.Capability);
  LogHex("def_type", State.DefaultType);
  LogHexArray("fixed", State.Fixed, FixedRangeRegisterCount);
  LogHexArray("base", State.Base, State.PairCount);
  LogHexArray("mask", State.Mask, State.PairCount);
  LogEnd();
}
