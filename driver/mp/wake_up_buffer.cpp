// Choosing the wake-up page below 640 KiB, the AP stack area, and placing a patched copy of the
// start-up code in the page.
#include "driver/mp/wake_up_buffer.h"

#include "driver/core/service_layer.h"
#include "driver/s3/s3_cpu_data.h"

namespace {

// The stack slot count is compared with a 32-bit processor number by the start-up code.
constexpr UINT64 MaximumStackSlots = 0xFFFFFFFF;

// The targets sit at odd offsets of the copied code.
VOID Write32At(UINT64 Address, UINT32 Value) {
  __builtin_memcpy(reinterpret_cast<VOID*>(Address), &Value, sizeof(Value));
}

} // namespace

// The highest page that the memory test calls compatible and that the firmware hands out wins.
// Pages below 0x2000 are never used.
EFI_STATUS AllocateWakeUpBuffer(EFI_PHYSICAL_ADDRESS* Address) {
  if (MemoryTestProtocol == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINT64 Candidate = WakeUpBufferHighestCandidate; Candidate >= WakeUpBufferLowestCandidate;
       Candidate -= WakeUpBufferSize) {
    Status =
        MemoryTestProtocol->CompatibleRangeTest(MemoryTestProtocol, Candidate, WakeUpBufferSize);
    if (EFI_ERROR(Status)) {
      continue;
    }
    EFI_PHYSICAL_ADDRESS Page = Candidate;
    Status = BootServices->AllocatePages(AllocateAddress, EfiACPIMemoryNVS, 1, &Page);
    if (!EFI_ERROR(Status)) {
      *Address = Page;
      return EFI_SUCCESS;
    }
  }
  return Status;
}

VOID PatchStartupJumpsAt(UINT64 Buffer) {
  Write32At(Buffer + RealToProtectedJumpOffset + RealToProtectedTargetOffset,
            static_cast<UINT32>(Buffer + ProtectedModeEntryOffset));
  Write32At(Buffer + ProtectedToLongJumpOffset + ProtectedToLongTargetOffset,
            static_cast<UINT32>(Buffer + LongModeEntryOffset));
}

VOID PatchStartupJumps() {
  if (S3Structure == nullptr || S3Structure->StartupVector == 0) {
    return;
  }
  PatchStartupJumpsAt(S3Structure->StartupVector);
}

VOID SetNumberOwner(UINT64 Buffer, UINT32 Number, UINT8 ApicId) {
  if (Number >= NumberOwnerCount) {
    return;
  }
  reinterpret_cast<WakeUpBufferPage*>(Buffer)->NumberOwner[Number] = ApicId;
}

// A processor count of 0 would leave no AP a stack, and one beyond 32 bits cannot be compared by
// the start-up code: both are refused before anything is allocated.
EFI_STATUS PrepareWakeUpBuffer(EFI_PHYSICAL_ADDRESS* Buffer, EFI_PHYSICAL_ADDRESS* StackArea,
                               UINT64 ProcessorCount) {
  if (ProcessorCount == 0 || ProcessorCount > MaximumStackSlots) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Page = 0;
  EFI_STATUS Status = AllocateWakeUpBuffer(&Page);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_PHYSICAL_ADDRESS Stacks = 0;
  Status = AllocateAcpiNvsBelow4G(ProcessorCount * ApStackSize, &Stacks);
  if (EFI_ERROR(Status)) {
    BootServices->FreePages(Page, 1);
    return Status;
  }
  StartupCodeMap Map;
  GetStartupCodeMap(&Map);
  WakeUpBufferPage* Wake = reinterpret_cast<WakeUpBufferPage*>(Page);
  BootServices->CopyMem(Wake->Code, reinterpret_cast<const VOID*>(Map.CodeAddress),
                        Map.CodeSize < sizeof(Wake->Code) ? Map.CodeSize : sizeof(Wake->Code));
  BootServices->SetMem(Wake->Unused10D,
                       offsetof(WakeUpBufferPage, Unused) - offsetof(WakeUpBufferPage, Unused10D),
                       0);
  BootServices->CopyMem(Wake->LeftOutCode, const_cast<UINT8*>(ApLeftOutCode),
                        ApLeftOutCodeSize < sizeof(Wake->LeftOutCode) ? ApLeftOutCodeSize
                                                                      : sizeof(Wake->LeftOutCode));
  PatchStartupJumpsAt(Page);
  // No number has an owner until the counting step hands them out. Numbers stop below
  // NumberOwnerCount, so slots beyond it could never be taken.
  BootServices->SetMem(Wake->NumberOwner, sizeof(Wake->NumberOwner), NoNumberOwner);
  UINT64 Slots = ProcessorCount < NumberOwnerCount ? ProcessorCount : NumberOwnerCount;
  Write32At(reinterpret_cast<UINT64>(&Wake->StackSlotCount), static_cast<UINT32>(Slots));
  Write32At(reinterpret_cast<UINT64>(&Wake->ApEferBits),
            static_cast<UINT32>(ReadMsr(EferMsr) & EferNoExecuteEnable));
  *Buffer = Page;
  *StackArea = Stacks;
  return EFI_SUCCESS;
}
