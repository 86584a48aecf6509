// Setting up the service-table pointers, and the configuration-table search.
#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"

EFI_STATUS InitializeServicePointers(EFI_HANDLE ImageHandle,
                                     EFI_SYSTEM_TABLE* SystemTableArgument) {
  if (ImageHandle != nullptr) {
    StallBootServices = SystemTableArgument->BootServices;
  } else {
    // Entered from the pre-memory phase: the second argument is the PEI services pointer.
    PeiServicesPointer = reinterpret_cast<const EFI_PEI_SERVICES**>(SystemTableArgument);
  }
  return EFI_SUCCESS;
}

EFI_STATUS InitializeServiceTables(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTableArgument) {
  SystemTable = SystemTableArgument;
  BootServices = SystemTableArgument->BootServices;
  RuntimeServices = SystemTableArgument->RuntimeServices;
  VOID* Table = nullptr;
  EFI_STATUS Status = FindConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &Table);
  DxeServices = static_cast<DXE_SERVICES*>(Table);
  return Status;
}

BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B) {
  const UINT8* Left = reinterpret_cast<const UINT8*>(A);
  const UINT8* Right = reinterpret_cast<const UINT8*>(B);
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); Index++) {
    if (Left[Index] != Right[Index]) {
      return FALSE;
    }
  }
  return TRUE;
}

EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table) {
  *Table = nullptr;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE* Entry = &SystemTable->ConfigurationTable[Index];
    if (GuidsEqual(Guid, &Entry->VendorGuid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
