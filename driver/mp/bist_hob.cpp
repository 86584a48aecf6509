// The self-test results an earlier boot phase left in the BIST HOB: pairs {APIC ID, BIST}. The
// start-up code only sees a BIST of 0 after the driver's INIT, so the HOB is where a failed
// self-test is reported.
#include "driver/core/service_layer.h"
#include "driver/mp/mp_startup.h"
#include "driver/uefi/guids.h"

namespace {

constexpr UINTN BistPairSize = 8;

} // namespace

// The HOB is outside input. Only whole pairs are kept, so BistListSize stays a multiple of 8 and
// no pair is read past the copy; an empty HOB allocates nothing. The HOB's length field bounds the
// data to what the HOB list holds.
EFI_STATUS ReadBistHob(MpSystemDataRecord* Mp) {
  VOID* HobList = nullptr;
  EFI_STATUS Status = FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobList);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_HOB_GENERIC_HEADER* Walk = static_cast<EFI_HOB_GENERIC_HEADER*>(HobList);
  VOID* Data = nullptr;
  UINTN DataSize = 0;
  Status = FindGuidHob(&Walk, &CpuBistHobGuid, &Data, &DataSize);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Size = DataSize - DataSize % BistPairSize;
  if (Size == 0) {
    return EFI_SUCCESS;
  }
  if (Mp->BistList == 0) {
    VOID* List = nullptr;
    Status = BootServices->AllocatePool(EfiACPIMemoryNVS, Size, &List);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Mp->BistList = reinterpret_cast<UINT64>(List);
  }
  BootServices->CopyMem(reinterpret_cast<VOID*>(Mp->BistList), Data, Size);
  Mp->BistListSize = Size;
  return EFI_SUCCESS;
}
