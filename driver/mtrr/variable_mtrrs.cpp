// The variable MTRR pairs: programming and clearing one pair, the shadow of the valid pairs, and
// the search for a free pair. Only the first MaxVariableMtrrPairs pairs are ever written, whatever
// count the processor reports, since the save record that carries them to the other processors
// holds no more. The pairs beyond them are still read where the memory types they give matter.
#include "driver/arch/primitives.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

// The pairs lie from 0x200 up, below the first fixed-range register 0x250.
constexpr UINT32 MaxImplementedVariableMtrrPairs = 40;

UINT32 ReportedVariableMtrrCount() {
  return static_cast<UINT32>(ReadMsr(MtrrCapabilityMsr) & MtrrCapVariableCountMask);
}

} // namespace

UINT32 VariableMtrrCount() {
  UINT32 Count = ReportedVariableMtrrCount();
  return Count < MaxVariableMtrrPairs ? Count : MaxVariableMtrrPairs;
}

UINT32 ImplementedVariableMtrrCount() {
  UINT32 Count = ReportedVariableMtrrCount();
  return Count < MaxImplementedVariableMtrrPairs ? Count : MaxImplementedVariableMtrrPairs;
}

VOID WriteVariableMtrr(UINT32 Msr, UINT64 BaseAddress, UINT64 Length, UINT64 Type) {
  WriteMsr(Msr, (BaseAddress & ValidAddressMask) | Type);
  WriteMsr(Msr + 1, (~(Length - 1) & ValidAddressMask) | MtrrMaskValid);
}

VOID ClearVariableMtrrRegisters(UINT32 Msr, UINT32 Index) {
  if (Index < MaxManagedVariableMtrrs) {
    VariableMtrrShadow[Index].Valid = FALSE;
  }
  WriteMsr(Msr, 0);
  WriteMsr(Msr + 1, 0);
  if (UsedVariableMtrrCount > 0) {
    UsedVariableMtrrCount--;
  }
}

VOID ProgramVariableMtrr(UINT32 Msr, UINT64 BaseAddress, UINT64 Length, UINT64 Type) {
  PreMtrrChange();
  WriteVariableMtrr(Msr, BaseAddress, Length, Type);
  PostMtrrChange();
}

VOID ClearVariableMtrr(UINT32 Msr, UINT32 Index) {
  PreMtrrChange();
  ClearVariableMtrrRegisters(Msr, Index);
  PostMtrrChange();
}

BOOLEAN ReadValidVariableMtrr(UINT32 Pair, ValidVariableMtrr* Out) {
  UINT64 Mask = ReadMsr(VariableMaskMsr(Pair));
  if ((Mask & MtrrMaskValid) == 0) {
    return FALSE;
  }
  UINT64 Base = ReadMsr(VariableBaseMsr(Pair));
  VariableMtrrCoveredBlock(Base, Mask, &Out->BaseAddress, &Out->Length);
  Out->Type = Base & MtrrBaseTypeMask;
  Out->Msr = VariableBaseMsr(Pair);
  return TRUE;
}

VOID VariableMtrrCoveredBlock(UINT64 BaseRegister, UINT64 MaskRegister, UINT64* BlockBase,
                              UINT64* Length) {
  UINT64 Mask = MaskRegister & ValidAddressMask;
  *BlockBase = BaseRegister & Mask;
  *Length = (~Mask & ValidBitsMask) + 1;
}

BOOLEAN BlockOverlaps(UINT64 BlockBase, UINT64 Length, UINT64 Start, UINT64 End) {
  return BlockBase <= End && BlockBase + Length - 1 >= Start;
}

EFI_STATUS RefreshVariableMtrrShadow() {
  DefaultMemoryType = static_cast<UINT8>(ReadMsr(MtrrDefaultTypeMsr) & MtrrDefaultTypeMask);
  for (VariableMtrrEntry& Entry : VariableMtrrShadow) {
    Entry = VariableMtrrEntry{};
  }
  UsedVariableMtrrCount = 0;
  UINT32 Count = VariableMtrrCount();
  for (UINT32 Pair = 0; Pair < Count && UsedVariableMtrrCount < MaxManagedVariableMtrrs; Pair++) {
    ValidVariableMtrr Valid;
    if (!ReadValidVariableMtrr(Pair, &Valid)) {
      continue;
    }
    VariableMtrrShadow[UsedVariableMtrrCount] =
        VariableMtrrEntry{Valid.BaseAddress, Valid.Length, Valid.Type, Valid.Msr, TRUE};
    UsedVariableMtrrCount++;
  }
  return EFI_SUCCESS;
}

BOOLEAN FindFreeVariableMtrr(UINT32 FirstPair, UINT32* Pair) {
  UINT32 Count = VariableMtrrCount();
  for (UINT32 Candidate = FirstPair; Candidate < Count; Candidate++) {
    if ((ReadMsr(VariableMaskMsr(Candidate)) & MtrrMaskValid) == 0) {
      *Pair = Candidate;
      return TRUE;
    }
  }
  return FALSE;
}
