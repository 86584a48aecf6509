// Lock-free reads of fields of MpSystemData that other processors write.
#include "driver/mp/mp_system_data.h"

UINT8* MpSystemData;

namespace {

// Byte by byte through volatile accesses, so that a caller polling the field sees another
// processor's write; the packed record puts the fields at odd offsets.
UINT32 ReadShared32(UINTN Offset) {
  const volatile UINT8* Field = MpSystemData + Offset;
  UINT32 Value = 0;
  for (UINTN Byte = 0; Byte < sizeof(Value); Byte++) {
    Value |= static_cast<UINT32>(Field[Byte]) << (8 * Byte);
  }
  return Value;
}

UINT64 ReadShared64(UINTN Offset) {
  return ReadShared32(Offset) | (static_cast<UINT64>(ReadShared32(Offset + 4)) << 32);
}

} // namespace

UINT32 CpuDataState(UINT64 ProcessorNumber) {
  if (MpSystemData == nullptr || ProcessorNumber >= MaximumCpus) {
    return CpuStateIdle;
  }
  return ReadShared32(MpCpuDataOffset + ProcessorNumber * CpuDataBlockSize + CpuDataStateOffset);
}

UINT32 CpuDisableCause(UINT64 ProcessorNumber) {
  if (MpSystemData == nullptr || ProcessorNumber >= MaximumCpus) {
    return 0;
  }
  return ReadShared32(MpDisableCauseOffset + ProcessorNumber * sizeof(UINT32));
}

UINT64 MpBspNumber() {
  if (MpSystemData == nullptr) {
    return 0;
  }
  return ReadShared64(MpBspNumberOffset);
}
