// The boot-services table. Members the driver does not call report themselves on the log and fail
// with EFI_UNSUPPORTED, so that a new dependency shows up as a line rather than a jump to nowhere.
#include "qemu/platform/uefi/tables.h"
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/memory_map.h"
#include "qemu/platform/serial_log.h"

// Fills one static boot services table and hands out its address. Calls on memory, events, TPL and
// protocols go straight to the platform functions, CopyMem and SetMem go through small adapters to
// the C memory routines, and the remaining slots lead to one shared stub that logs and fails.
// BuildBootServices has to run before a caller uses the table, whose members are null until then.
extern "C" void* memmove(void* Destination, const void* Source, size_t Count);
extern "C" void* memset(void* Destination, int Value, size_t Count);

namespace {

// Takes no parameters although it is reached through slots with many signatures: in the x64 EFI
// calling convention the caller passes and cleans up the arguments, so a callee may ignore them.
// Output parameters are left unwritten.
EFIAPI EFI_STATUS UnsupportedService() {
  LogMessage("a boot service this platform does not provide was called");
  return EFI_UNSUPPORTED;
}

EFIAPI VOID CopyMemService(VOID* Destination, const VOID* Source, UINTN Length) {
  memmove(Destination, Source, Length); // CopyMem allows the two ranges to overlap
}

EFIAPI VOID SetMemService(VOID* Buffer, UINTN Size, UINT8 Value) {
  memset(Buffer, Value, Size);
}

// Has the member's real signature, so the assignment in BuildBootServices needs no cast.
EFIAPI EFI_STATUS InstallConfigurationTableService(const EFI_GUID*, VOID*) {
  return UnsupportedService();
}

EFI_BOOT_SERVICES BootServicesTable;

} // namespace

EFI_BOOT_SERVICES* BuildBootServices() {
  // Static storage keeps the table valid after the return; a second call writes the same object
  // again.
  EFI_BOOT_SERVICES& Table = BootServicesTable;
  VOID* Unsupported = reinterpret_cast<VOID*>(&UnsupportedService);
  // The last two fields, CRC32 and Reserved, are 0; no checksum is computed.
  Table.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x00020046, sizeof(EFI_BOOT_SERVICES), 0, 0};
  Table.RaiseTPL = PlatformRaiseTpl;
  Table.RestoreTPL = PlatformRestoreTpl;
  Table.AllocatePages = PlatformAllocatePages;
  Table.FreePages = PlatformFreePages;
  Table.GetMemoryMap = PlatformGetMemoryMap;
  Table.AllocatePool = PlatformAllocatePool;
  Table.FreePool = PlatformFreePool;
  Table.CreateEvent = PlatformCreateEvent;
  Table.SetTimer = PlatformSetTimer;
  Table.WaitForEvent = PlatformWaitForEvent;
  Table.SignalEvent = PlatformSignalEvent;
  Table.CloseEvent = PlatformCloseEvent;
  Table.CheckEvent = PlatformCheckEvent;
  Table.InstallProtocolInterface = PlatformInstallProtocolInterface;
  // A member with a typed function pointer needs the stub cast to that type; the VOID* members
  // take it as it is.
  Table.ReinstallProtocolInterface =
      reinterpret_cast<decltype(Table.ReinstallProtocolInterface)>(Unsupported);
  Table.UninstallProtocolInterface =
      reinterpret_cast<decltype(Table.UninstallProtocolInterface)>(Unsupported);
  Table.HandleProtocol = PlatformHandleProtocol;
  Table.RegisterProtocolNotify = PlatformRegisterProtocolNotify;
  Table.LocateHandle = reinterpret_cast<decltype(Table.LocateHandle)>(Unsupported);
  Table.LocateDevicePath = Unsupported;
  Table.InstallConfigurationTable = InstallConfigurationTableService;
  Table.LoadImage = Unsupported;
  Table.StartImage = Unsupported;
  Table.Exit = Unsupported;
  Table.UnloadImage = Unsupported;
  Table.ExitBootServices = Unsupported;
  Table.GetNextMonotonicCount = Unsupported;
  Table.Stall = BootServicesStall;
  Table.SetWatchdogTimer = Unsupported;
  Table.ConnectController = Unsupported;
  Table.DisconnectController = Unsupported;
  Table.OpenProtocol = Unsupported;
  Table.CloseProtocol = Unsupported;
  Table.OpenProtocolInformation = Unsupported;
  Table.ProtocolsPerHandle = Unsupported;
  Table.LocateHandleBuffer = reinterpret_cast<decltype(Table.LocateHandleBuffer)>(Unsupported);
  Table.LocateProtocol = PlatformLocateProtocol;
  Table.InstallMultipleProtocolInterfaces = PlatformInstallMultipleProtocolInterfaces;
  Table.UninstallMultipleProtocolInterfaces =
      reinterpret_cast<decltype(Table.UninstallMultipleProtocolInterfaces)>(Unsupported);
  Table.CalculateCrc32 = Unsupported;
  Table.CopyMem = CopyMemService;
  Table.SetMem = SetMemService;
  Table.CreateEventEx = PlatformCreateEventEx;
  return &Table;
}
