// EFI runtime services table, in the published member order.
#pragma once

#include "driver/uefi/system_table.h"

// Describes the runtime services table, where the three variable calls have full signatures and
// the other services are plain pointers that hold their slots. A caller combines these attribute
// bits with OR and passes them to SetVariable; GetVariable reports them the same way. The asserts
// tie the layout to the offsets at which the firmware's table is read.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  VOID* GetTime;
  VOID* SetTime;
  VOID* GetWakeupTime;
  VOID* SetWakeupTime;
  VOID* SetVirtualAddressMap;
  VOID* ConvertPointer;
  EFIAPI EFI_STATUS (*GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                   UINT32* Attributes, UINTN* DataSize, VOID* Data);
  EFIAPI EFI_STATUS (*GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName,
                                           EFI_GUID* VendorGuid);
  EFIAPI EFI_STATUS (*SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                   UINT32 Attributes, UINTN DataSize, const VOID* Data);
  VOID* GetNextHighMonotonicCount;
  VOID* ResetSystem;
  VOID* UpdateCapsule;
  VOID* QueryCapsuleCapabilities;
  VOID* QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 0x18);
// The 0x18-byte header and six pointers come first: 0x18 + 6 * 8 = 0x48.
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 0x50);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);
