// One fixed-range register per call: the request must start and, inside this register, end on
// sub-range boundaries. The call only works out the register's new value; the caller writes the
// registers whose value changes, all inside one bracket.
#include "driver/arch/primitives.h"
#include "driver/mtrr/memory_attributes.h"
#include "driver/mtrr/mtrr_model.h"

namespace {

UINT64 RowLimit(const FixedMtrrRow& Row) {
  return UINT64(Row.BaseAddress) + 8ull * Row.SubRangeLength;
}

} // namespace

EFI_STATUS PlanFixedMtrr(UINT64 Type, UINT64* BaseAddress, UINT64* Length, FixedMtrrWrite* Write) {
  const FixedMtrrRow* Row = nullptr;
  for (const FixedMtrrRow& Candidate : FixedMtrrTable) {
    if (Candidate.BaseAddress <= *BaseAddress && *BaseAddress < RowLimit(Candidate)) {
      Row = &Candidate;
      break;
    }
  }
  if (Row == nullptr) {
    return EFI_UNSUPPORTED;
  }
  UINT64 Offset = *BaseAddress - Row->BaseAddress;
  if (Offset % Row->SubRangeLength != 0) {
    return EFI_UNSUPPORTED;
  }
  UINT32 SubRange = static_cast<UINT32>(Offset / Row->SubRangeLength);
  UINT64 Base = *BaseAddress;
  UINT64 Remaining = *Length;
  UINT64 SetMask = 0;
  UINT64 ClearMask = 0;
  while (SubRange < 8 && Remaining >= Row->SubRangeLength) {
    SetMask |= Type << (8 * SubRange);
    ClearMask |= 0xFFull << (8 * SubRange);
    Remaining -= Row->SubRangeLength;
    Base += Row->SubRangeLength;
    SubRange++;
  }
  if (SubRange < 8 && Remaining != 0) {
    return EFI_UNSUPPORTED;
  }
  // The sub-ranges outside the request keep their types; a reserved value among them, which the
  // processor would refuse, is written as UC.
  UINT64 Current = ReadMsr(Row->Msr);
  Write->Msr = Row->Msr;
  Write->Value = (SanitizeFixedMtrrValue(Current) & ~ClearMask) | SetMask;
  Write->Changes = Write->Value != Current;
  *BaseAddress = Base;
  *Length = Remaining;
  return EFI_SUCCESS;
}
