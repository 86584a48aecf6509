// The copies of the BSP's GDT and IDT that the APs load, below 4 GiB because the start-up code
// loads them with 32-bit bases. In the IDT copy the machine-check gate points at an IRETQ, so an AP
// that takes a machine check returns at once.
#include "driver/core/service_layer.h"
#include "driver/mp/wake_up_buffer.h"

namespace {

constexpr UINT64 DescriptorTableAlignment = 8;

EFI_STATUS AllocateTableCopy(const DescriptorRegister* Source, UINT64* Copy) {
  UINT64 Size = static_cast<UINT64>(Source->Limit) + 1;
  EFI_STATUS Status = AllocateAlignedBelow4G(Size, DescriptorTableAlignment, Copy);
  return Status;
}

// Only a table long enough to hold the machine-check gate gets it redirected.
VOID PointMachineCheckAt(UINT64 IdtCopy, UINT16 IdtLimit, UINT64 Handler) {
  if (static_cast<UINT64>(IdtLimit) + 1 < (MachineCheckVector + 1) * IdtGateSize) {
    return;
  }
  UINT8* Gate = reinterpret_cast<UINT8*>(IdtCopy) + MachineCheckVector * IdtGateSize;
  UINT16 Low = static_cast<UINT16>(Handler);
  UINT16 Middle = static_cast<UINT16>(Handler >> 16);
  UINT32 High = static_cast<UINT32>(Handler >> 32);
  __builtin_memcpy(Gate + IdtGateOffsetLow, &Low, sizeof(Low));
  __builtin_memcpy(Gate + IdtGateOffsetMiddle, &Middle, sizeof(Middle));
  __builtin_memcpy(Gate + IdtGateOffsetHigh, &High, sizeof(High));
}

} // namespace

// Alignment 0 is taken as 1; a size that cannot be padded is refused.
EFI_STATUS AllocateAlignedBelow4G(UINT64 Size, UINT64 Alignment, EFI_PHYSICAL_ADDRESS* Address) {
  if (Alignment == 0) {
    Alignment = 1;
  }
  if (Size > ~0ull - (Alignment - 1)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_PHYSICAL_ADDRESS Memory = 0;
  EFI_STATUS Status = AllocateAcpiNvsBelow4G(Size + Alignment - 1, &Memory);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  *Address = (Memory + Alignment - 1) / Alignment * Alignment;
  return EFI_SUCCESS;
}

EFI_STATUS CopyDescriptorTablesForAps(DescriptorRegister* GdtOut, DescriptorRegister* IdtOut) {
  DescriptorRegister* Gdtr = nullptr;
  DescriptorRegister* Idtr = nullptr;
  CaptureGdtrIdtr(&Gdtr, &Idtr);
  DescriptorRegister Gdt = *Gdtr;
  DescriptorRegister Idt = *Idtr;

  UINT64 IdtCopy = 0;
  EFI_STATUS Status = AllocateTableCopy(&Idt, &IdtCopy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 GdtCopy = 0;
  Status = AllocateTableCopy(&Gdt, &GdtCopy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID* ReturnBlock = nullptr;
  Status = BootServices->AllocatePool(EfiACPIMemoryNVS, MachineCheckReturnBlockSize, &ReturnBlock);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BootServices->CopyMem(ReturnBlock, InterruptReturnInstruction,
                        sizeof(InterruptReturnInstruction));

  BootServices->CopyMem(reinterpret_cast<VOID*>(GdtCopy), reinterpret_cast<const VOID*>(Gdt.Base),
                        static_cast<UINTN>(Gdt.Limit) + 1);
  BootServices->CopyMem(reinterpret_cast<VOID*>(IdtCopy), reinterpret_cast<const VOID*>(Idt.Base),
                        static_cast<UINTN>(Idt.Limit) + 1);
  PointMachineCheckAt(IdtCopy, Idt.Limit, reinterpret_cast<UINT64>(ReturnBlock));

  *GdtOut = DescriptorRegister{Gdt.Limit, GdtCopy};
  *IdtOut = DescriptorRegister{Idt.Limit, IdtCopy};
  return EFI_SUCCESS;
}
