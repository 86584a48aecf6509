// The driver's thin layer over the firmware: service-table pointers, status codes, configuration
// table and HOB searches, event set-up, pool, the Framework HII package list and a stall.
#pragma once

#include "driver/uefi/boot_services.h"
#include "driver/uefi/dxe_services.h"
#include "driver/uefi/hob.h"
#include "driver/uefi/protocols/pei_services.h"
#include "driver/uefi/runtime_services.h"
#include "driver/uefi/status_code.h"

extern EFI_SYSTEM_TABLE* SystemTable;
extern EFI_BOOT_SERVICES* BootServices;
extern EFI_RUNTIME_SERVICES* RuntimeServices;
extern DXE_SERVICES* DxeServices;
extern const EFI_PEI_SERVICES** PeiServicesPointer;
extern EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCodeProtocol;
// The boot services recorded for StallMicroseconds before the service tables are set up.
extern EFI_BOOT_SERVICES* StallBootServices;

EFI_STATUS InitializeServicePointers(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTableArgument);
EFI_STATUS InitializeServiceTables(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTableArgument);

EFI_STATUS ReportCpuStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                               UINT32 Instance, const EFI_GUID* CallerId,
                               const EFI_STATUS_CODE_DATA* Data);

// The first instance of a protocol (LocateProtocol without a registration key) and its status. On
// an error the interface is null; on success it is what was installed, which for a protocol used
// only as a signal may be null too.
EFI_STATUS LocateProtocolInterface(const EFI_GUID* Guid, VOID** Interface);

BOOLEAN GuidsEqual(const EFI_GUID* A, const EFI_GUID* B);
EFI_STATUS FindConfigurationTable(const EFI_GUID* Guid, VOID** Table);

// HOB walking, in the HOB list of the configuration table only, and only up to the end that the
// list's first HOB, the PHIT HOB, gives (EfiEndOfHobList): the list comes from an earlier boot
// phase. A HOB that cannot be walked past ends the walk as the end of the list does: one shorter
// than its own header, of a length not a multiple of 8, running past the list's end, or a GUID HOB
// shorter than 24 bytes. Without a HOB list, or with one that does not start with a PHIT HOB
// ending past itself, nothing is found.
EFI_HOB_GENERIC_HEADER* FindHobOfType(UINT16 Type, EFI_HOB_GENERIC_HEADER* Start);
EFI_STATUS FindGuidHob(EFI_HOB_GENERIC_HEADER** HobList, const EFI_GUID* Guid, VOID** Data,
                       UINTN* DataSize);

EFI_EVENT RegisterProtocolCallback(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                   EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                   VOID** Registration);
EFI_STATUS CreateLegacyBootNotify(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID* NotifyContext, EFI_EVENT* Event);

VOID* AllocateDriverPool(UINTN Size);
VOID* AllocateZeroedDriverPool(UINTN Size);
EFI_STATUS AllocateAcpiNvsBelow4G(UINT64 Size, EFI_PHYSICAL_ADDRESS* Address);

// Builds a Framework HII package list of NumberOfPackages packages; null when the pool is
// exhausted. The caller frees the list with the boot services' FreePool.
VOID* BuildHiiPackageList(UINTN NumberOfPackages, const EFI_GUID* GuidId,
                          const VOID* const* Packages);

EFI_STATUS StallMicroseconds(UINTN Microseconds);
