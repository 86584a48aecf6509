// The procedure runner every AP enters from the start-up code after each later wake-up: it runs
// the procedure the BSP stored in its block and reports progress through its state. It uses no
// boot service: APs have none.
#include "driver/arch/primitives.h"
#include "driver/features/features.h"
#include "driver/mp/ap_dispatch.h"
#include "driver/mp/ap_mtrr_sync.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/shared_field.h"

namespace {

CpuDataBlock* OwnBlock() {
  UINTN Number = 0;
  WhoAmI(nullptr, &Number);
  MpSystemDataRecord* Record = MpRecord();
  if (Record == nullptr || Number >= ReadShared64(&Record->NumberOfCpus)) {
    return nullptr;
  }
  return CpuDataOf(Number);
}

UINT64 NumberOf(const CpuDataBlock* Block) {
  return static_cast<UINT64>(Block - MpRecord()->CpuData);
}

// Under StateLock: the state becomes To unless the processor was disabled meanwhile, which it
// then stays. TRUE when it changed.
BOOLEAN MarkUnlessDisabled(CpuDataBlock* Block, UINT32 To) {
  SpinLockAcquire(&Block->StateLock);
  BOOLEAN Enabled = ReadShared32(&Block->State) != CpuStateDisabled;
  if (Enabled) {
    WriteShared32(&Block->State, To);
  }
  SpinLockRelease(&Block->StateLock);
  return Enabled;
}

} // namespace

// INIT cleared CR4, so machine checks are enabled again first. INIT also left the local APIC
// software-disabled, which holds every fixed interrupt in its request register: it is enabled again
// (with the AP's LINT0 and LINT1 masked, as the start-up left them), so that a procedure that turns
// interrupts on takes the IPIs sent to it. The processor may change roles
// inside the procedure (a BSP switch), so its block is looked up again afterwards. A processor
// disabled before it could start skips the procedure. The BSP's MTRRs may have changed while the
// AP could not take them: it loads them before the procedure, and again before it reports the
// procedure finished, for a change made while the procedure ran.
EFIAPI VOID RunAssignedProcedure() {
  EnableMachineCheckCr4(MpSettingByte(MachineCheckSettingOffset));
  ProgramVirtualWireMode(FALSE);
  CpuDataBlock* Block = OwnBlock();
  if (Block == nullptr) {
    return;
  }
  SpinLockAcquire(&Block->ProcedureLock);
  UINT64 Procedure = ReadShared64(&Block->Procedure);
  UINT64 Argument = ReadShared64(&Block->ProcArgument);
  SpinLockRelease(&Block->ProcedureLock);
  if (Procedure == 0) {
    return;
  }
  if (MarkUnlessDisabled(Block, CpuStateBusy)) {
    BringOwnMtrrsCurrent(NumberOf(Block));
    reinterpret_cast<EFI_AP_PROCEDURE>(Procedure)(reinterpret_cast<VOID*>(Argument));
    Block = OwnBlock();
    if (Block == nullptr) {
      return;
    }
    BringOwnMtrrsCurrent(NumberOf(Block));
  }
  SpinLockAcquire(&Block->ProcedureLock);
  WriteShared64(&Block->Procedure, 0);
  SpinLockRelease(&Block->ProcedureLock);
  MarkUnlessDisabled(Block, CpuStateFinished);
}
