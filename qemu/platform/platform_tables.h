// The system table and the tables it leads to: runtime services, DXE services with the GCD map,
// and the configuration table with the HOB list.
#pragma once

#include "qemu/platform/uefi/tables.h"

EFI_RUNTIME_SERVICES* BuildRuntimeServices();
EFIAPI EFI_STATUS PlatformGetVariable(const CHAR16* Name, const EFI_GUID* Vendor,
                                      UINT32* Attributes, UINTN* DataSize, VOID* Data);
// True when the variable exists with exactly Size bytes, which are copied to Data.
bool ReadVariable(const CHAR16* Name, const EFI_GUID& Vendor, VOID* Data, UINTN Size);
// How many times SetVariable stored data under the name since it was created (0: there is none).
UINTN VariableWrites(const CHAR16* Name, const EFI_GUID& Vendor);

// The GCD memory-space map: system memory for the RAM ranges of the memory map, the I/O APIC and
// local APIC as memory-mapped I/O, non-existent space elsewhere up to the address width.
void BuildGcdMap(UINT32 PhysicalAddressBits);
DXE_SERVICES* BuildDxeServices();
// One {"kind":"gcd","label":Label,...} line per descriptor of the map.
void LogGcdMap(const char* Label);
// The attribute the GCD map holds for Address (0 for an address outside the map).
UINT64 GcdAttributesAt(UINT64 Address);

// A HOB list with the PlatformCpuInfo GUID HOB, described from this processor's CPUID.
VOID* BuildHobList();

EFI_SYSTEM_TABLE* BuildSystemTable(EFI_BOOT_SERVICES* Boot, EFI_RUNTIME_SERVICES* Runtime,
                                   DXE_SERVICES* Dxe, VOID* HobList);
