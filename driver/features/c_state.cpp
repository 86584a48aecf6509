// The C-state configuration: the deepest state the processor may enter (MSR 0xE2) and the I/O
// address its C-state requests are taken from (MSR 0xE4).
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"

// The limit field is bits 0-2: a CStateLimit above 7 is taken as 7, the deepest limit the field
// can name, rather than spilling into bits 3-7 beside it. A configuration locked by an earlier
// boot phase (bit 15) cannot be written before the next reset, and a write would fault; it is
// left as it is and not recorded, as the S3 resume path would fault on it too.
VOID ProgramCStateConfiguration() {
  UINT64 Value = ReadMsr(CStateConfigMsr);
  if ((Value & CStateConfigLocked) == 0) {
    UINT64 Limit = CStateLimit < CStateLimitBits ? CStateLimit : CStateLimitBits;
    Value = (Value & ~CStateLimitBits) | Limit | CStateBit10;
    if (PlatformCpuInfo.VariantCode == CStateVariantCode) {
      Value = (Value & ~CStateBits4To6) | CStateBit7;
    }
    WriteMsrAndRecord(CStateConfigMsr, Value);
  }
  UINT32 IoBase = PlatformDword(PlatformMsrE4BaseOffset) + CStateIoBaseAddend;
  WriteMsrAndRecord(CStateIoBaseMsr, IoBase);
}
