// Where the driver's PlatformCpuInfo comes from: its variable, else its GUID HOB, else nothing.
#include "driver/core/service_layer.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/uefi/guids.h"

namespace {

constexpr CHAR16 PlatformCpuInfoVariableName[] = u"PlatformCpuInfo";

// A variable of at most the record's size is read straight into it; a shorter one leaves the rest
// zero, and a longer one fails with EFI_BUFFER_TOO_SMALL and is not used.
BOOLEAN ReadPlatformCpuInfoVariable() {
  UINTN DataSize = PlatformCpuInfoSize;
  EFI_STATUS Status = RuntimeServices->GetVariable(
      PlatformCpuInfoVariableName, &EFI_GLOBAL_VARIABLE, nullptr, &DataSize, &PlatformCpuInfo);
  return !EFI_ERROR(Status);
}

// The HOB is meant to hold the whole record. A shorter HOB gives what it has and leaves the rest
// zero, so that nothing past the HOB, which the search keeps inside the HOB list, is read.
VOID ReadPlatformCpuInfoHob() {
  VOID* HobList = nullptr;
  if (EFI_ERROR(FindConfigurationTable(&EFI_HOB_LIST_GUID, &HobList)) || HobList == nullptr) {
    return;
  }
  EFI_HOB_GENERIC_HEADER* Hob = static_cast<EFI_HOB_GENERIC_HEADER*>(HobList);
  VOID* Data = nullptr;
  UINTN DataSize = 0;
  if (EFI_ERROR(FindGuidHob(&Hob, &PlatformCpuInfoHobGuid, &Data, &DataSize))) {
    return;
  }
  UINTN CopySize = DataSize < PlatformCpuInfoSize ? DataSize : PlatformCpuInfoSize;
  BootServices->CopyMem(&PlatformCpuInfo, Data, CopySize);
}

} // namespace

VOID FillPlatformCpuInfo() {
  BootServices->SetMem(&PlatformCpuInfo, PlatformCpuInfoSize, 0);
  if (!ReadPlatformCpuInfoVariable()) {
    ReadPlatformCpuInfoHob();
  }
}
