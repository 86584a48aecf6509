// The firmware's service functions as the tables hold them. Each is EFIAPI and finds the model
// through Firmware::Active(); the tables are plain function pointers and carry no context.
#pragma once

#include <mutex>
#include <utility>

#include "driver/uefi/boot_services.h"
#include "driver/uefi/dxe_services.h"
#include "driver/uefi/runtime_services.h"
#include "sim/firmware/firmware.h"

namespace sim {

// The active firmware, or a clear stop when a service is called without one.
Firmware& ActiveFirmware();

// Boot, runtime and DXE services belong to the BSP, and so do the firmware's protocols built on
// them (Data Hub, HII). A call on any other processor is a hazard and is refused: false, and the
// service must do nothing.
bool CalledOnBsp(Firmware& firmware, const char* service);

// Runs work under the firmware lock, then the notifications it made due (outside the lock, since
// they are driver code and may call services or wait for other processors), which run on the BSP
// only. For a protocol that may be called on any processor, such as the status-code protocol.
template <typename Work> EFI_STATUS ServicedOnAnyProcessor(Work&& work) {
  Firmware& firmware = ActiveFirmware();
  EFI_STATUS status;
  {
    std::lock_guard lock(firmware.mutex());
    status = work(firmware);
  }
  firmware.DispatchPendingNotifies();
  return status;
}

// The same for a service of the BSP: refused on any other processor.
template <typename Work>
EFI_STATUS Serviced(Work&& work, const char* service = __builtin_FUNCTION()) {
  if (!CalledOnBsp(ActiveFirmware(), service)) {
    return EFI_UNSUPPORTED;
  }
  return ServicedOnAnyProcessor(std::forward<Work>(work));
}

// Work on the event queues, which the timer interrupt changes too: as in a DXE core the TPL is
// raised to TPL_HIGH_LEVEL around it (the BSP's interrupts off), and restoring it runs the
// notifications made due and turns interrupts on again below TPL_HIGH_LEVEL.
template <typename Work>
EFI_STATUS EventServiced(Work&& work, const char* service = __builtin_FUNCTION()) {
  Firmware& firmware = ActiveFirmware();
  if (!CalledOnBsp(firmware, service)) {
    return EFI_UNSUPPORTED;
  }
  EFI_TPL interrupted = firmware.RaiseTpl(TPL_HIGH_LEVEL);
  EFI_STATUS status;
  {
    std::lock_guard lock(firmware.mutex());
    status = work(firmware);
  }
  firmware.RestoreTpl(interrupted);
  return status;
}

// Stands in for every table member the model does not provide: a call is a hazard.
EFIAPI EFI_STATUS UnmodelledService();

// Points every member of a protocol record (a table of pointers) at UnmodelledService; the model
// then sets the members it provides.
template <typename Record> void FillUnmodelled(Record& record) {
  auto** slots = reinterpret_cast<void**>(&record);
  for (size_t i = 0; i < sizeof(Record) / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&UnmodelledService);
  }
}

namespace services {

// Memory.
EFIAPI EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS* Memory);
EFIAPI EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFIAPI EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
EFIAPI EFI_STATUS FreePool(VOID* Buffer);
EFIAPI VOID CopyMem(VOID* Destination, const VOID* Source, UINTN Length);
EFIAPI VOID SetMem(VOID* Buffer, UINTN Size, UINT8 Value);

// Events, timers, TPL and stall.
EFIAPI EFI_TPL RaiseTPL(EFI_TPL NewTpl);
EFIAPI VOID RestoreTPL(EFI_TPL OldTpl);
EFIAPI EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              VOID* NotifyContext, EFI_EVENT* Event);
EFIAPI EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                EFI_EVENT* Event);
EFIAPI EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFIAPI EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
EFIAPI EFI_STATUS SignalEvent(EFI_EVENT Event);
EFIAPI EFI_STATUS CloseEvent(EFI_EVENT Event);
EFIAPI EFI_STATUS CheckEvent(EFI_EVENT Event);
EFIAPI EFI_STATUS Stall(UINTN Microseconds);

// Protocols and handles.
EFIAPI EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
EFIAPI EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID* OldInterface, VOID* NewInterface);
EFIAPI EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID* Interface);
EFIAPI EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
EFIAPI EFI_STATUS RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event,
                                         VOID** Registration);
EFIAPI EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                               VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
EFIAPI EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
EFIAPI EFI_STATUS LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
EFIAPI EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...);
EFIAPI EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...);

// Configuration table.
EFIAPI EFI_STATUS InstallConfigurationTable(const EFI_GUID* Guid, VOID* Table);

// Variables.
EFIAPI EFI_STATUS GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32* Attributes, UINTN* DataSize, VOID* Data);
EFIAPI EFI_STATUS GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid);
EFIAPI EFI_STATUS SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32 Attributes, UINTN DataSize, const VOID* Data);

// DXE services: the GCD memory-space map.
EFIAPI EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS BaseAddress,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
EFIAPI EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                           UINT64 Attributes);
EFIAPI EFI_STATUS GetMemorySpaceMap(UINTN* NumberOfDescriptors,
                                    EFI_GCD_MEMORY_SPACE_DESCRIPTOR** MemorySpaceMap);

} // namespace services
} // namespace sim
