// Machine-check enabling: every bank reports all errors, its status is cleared, and CR4.MCE is
// set.
#include "driver/arch/primitives.h"
#include "driver/features/feature_msrs.h"
#include "driver/features/features.h"
#include "driver/platform/platform_cpu_info.h"

namespace {

// The platform's feature word says whether machine checks are to be enabled; the processor's own
// CPUID says whether it has the machine-check architecture, without which MSR 0x179 and the banks
// do not exist. A platform record that claims more than the processor has then writes nothing.
BOOLEAN MachineCheckEnabled(UINT8 Setting) {
  constexpr UINT32 Needed = CpuidMachineCheckException | CpuidMachineCheckArchitecture;
  if (Setting == 0 || (PlatformCpuInfo.FeatureWord1 & Needed) != Needed) {
    return FALSE;
  }
  CpuidResult Features;
  CpuidQuery(1, &Features);
  return (Features.Edx & Needed) == Needed ? TRUE : FALSE;
}

} // namespace

// All bank controls first, then all bank statuses: the S3 table replays them in this order.
VOID EnableMachineCheck(UINT8 Setting) {
  if (!MachineCheckEnabled(Setting)) {
    return;
  }
  UINT32 Banks =
      static_cast<UINT32>(ReadMsr(MachineCheckCapabilityMsr) & MachineCheckBankCountMask);
  for (UINT32 Bank = 0; Bank < Banks; Bank++) {
    WriteMsrAndRecord(MachineCheckBank0ControlMsr + MachineCheckBankStride * Bank, ~0ull);
  }
  for (UINT32 Bank = 0; Bank < Banks; Bank++) {
    WriteMsrAndRecord(MachineCheckBank0StatusMsr + MachineCheckBankStride * Bank, 0);
  }
  SetCr4MachineCheckEnable();
}

VOID EnableMachineCheckCr4(UINT8 Setting) {
  if (MachineCheckEnabled(Setting)) {
    SetCr4MachineCheckEnable();
  }
}
