// CollectMicrocodePatches: page copies of the platform's patches in ACPI NVS memory below 4 GiB,
// which survives for the APs and for the S3 resume path.
#include "driver/core/service_layer.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "driver/processor/microcode.h"

namespace {

constexpr UINTN PatchListBytes = MicrocodePatchListSlots * sizeof(UINT64);
static_assert(PatchListBytes == 88);

// Copies one patch into pages of its own; on success the copy's address is in Copy.
EFI_STATUS CopyPatch(const MicrocodeHeader* Patch, UINT32 Size, UINT64* Copy) {
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_STATUS Status = AllocateAcpiNvsBelow4G(Size, &Pages);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BootServices->CopyMem(reinterpret_cast<VOID*>(Pages), Patch, Size);
  *Copy = Pages;
  return EFI_SUCCESS;
}

// Frees every copy taken so far and empties the list, which itself stays allocated.
VOID ReleaseCopies(UINT64* List) {
  for (UINTN Slot = 0; Slot < MicrocodeMaximumPatches && List[Slot] != 0; Slot++) {
    UINT32 Size = MicrocodeDefaultPatchSize;
    MicrocodePatchSize(reinterpret_cast<const MicrocodeHeader*>(List[Slot]), &Size);
    BootServices->FreePages(List[Slot], EfiSizeToPages(Size));
    List[Slot] = 0;
  }
}

UINT32 RevisionOf(const MicrocodeHeader* Patch) {
  return Patch == nullptr ? 0 : Patch->UpdateRevision;
}

// Takes up to MicrocodeMaximumPatches offers from the platform. An offer that is no patch (a
// null address, sizes no patch can have, a size above the largest taken) is dropped but still
// counts as offered, so that a platform offering damaged patches without end cannot hold the
// start-up. Every offer not taken is reported, the first one past the limit included.
EFI_STATUS CollectInto(UINT64* List) {
  UINTN Copied = 0;
  for (UINT32 Offer = 1;; Offer++) {
    UINT64 Address = 0;
    EFI_STATUS Status = PlatformNextMicrocodePatch(&Address);
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      return Status;
    }
    const MicrocodeHeader* Patch = reinterpret_cast<const MicrocodeHeader*>(Address);
    if (Offer > MicrocodeMaximumPatches) {
      ReportDroppedMicrocodePatch(Offer, RevisionOf(Patch), MicrocodeDropTooMany);
      return EFI_SUCCESS;
    }
    UINT32 Size = 0;
    UINT32 Cause = Patch == nullptr ? MicrocodeDropNoPatch : MicrocodePatchSizeCheck(Patch, &Size);
    if (Cause != 0) {
      ReportDroppedMicrocodePatch(Offer, RevisionOf(Patch), Cause);
      continue;
    }
    Status = CopyPatch(Patch, Size, &List[Copied]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Copied++;
  }
}

} // namespace

EFI_STATUS CollectMicrocodePatches() {
  VOID* Buffer = nullptr;
  EFI_STATUS Status = BootServices->AllocatePool(EfiACPIMemoryNVS, PatchListBytes, &Buffer);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  MicrocodePatchList = static_cast<UINT64*>(Buffer);
  BootServices->SetMem(MicrocodePatchList, PatchListBytes, 0);
  Status = CollectInto(MicrocodePatchList);
  if (EFI_ERROR(Status)) {
    ReleaseCopies(MicrocodePatchList);
  }
  return Status;
}
