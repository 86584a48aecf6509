// The processor status word of a processor's identification record.
#include "driver/mp/mp_system_data.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINT32 StatusEnabled = 1;
constexpr UINT32 StatusDisabledByUser = 2;
constexpr UINT32 StatusDisabledByFailure = 3;
constexpr UINT32 StatusDisabledOther = 7;
// Sets bits 6 and 8, 0x140, clear of the state codes, which fit in bits 0 to 2.
constexpr UINT32 StatusAlwaysSet = (1u << 6) | (1u << 8);
constexpr UINT32 StatusBsp = 1u << 9;

// The whole cause value is matched, not its bits, so 0 or a combination such as 0x81 gives
// StatusDisabledOther.
UINT32 DisabledStatus(UINT32 DisableCause) {
  switch (DisableCause) {
  case 0x80:
  case 0x100:
    return StatusDisabledByUser;
  case 0x20:
  case 1:
  case 2:
  case 4:
  case 8:
    return StatusDisabledByFailure;
  default:
    return StatusDisabledOther;
  }
}

} // namespace

UINT32 GetProcessorStatus(UINT64 ProcessorNumber) {
  UINT32 Status = StatusEnabled;
  // The disabled code replaces StatusEnabled before the flags are ORed in; an enabled BSP ends as
  // 1 | 0x140 | 0x200 = 0x341.
  if (CpuDataState(ProcessorNumber) == CpuStateDisabled) {
    Status = DisabledStatus(CpuDisableCause(ProcessorNumber));
  }
  Status |= StatusAlwaysSet;
  if (ProcessorNumber == MpBspNumber()) {
    Status |= StatusBsp;
  }
  return Status;
}
