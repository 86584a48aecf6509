// EFI boot services table, in the published member order, with the types its members use.
#pragma once

#include "driver/uefi/system_table.h"

// Describes the firmware's boot services table so that the driver can call it directly through
// typed function pointers. The firmware owns and fills the table; each service is found purely by
// its byte offset, which is why member order matters and the assertions at the end pin it. The
// enums, event flags and memory descriptor above the table are the argument types of its members,
// with enums fixed at 32 bits to match the binary interface. Services come in pairs that callers
// must balance, such as RaiseTPL with RestoreTPL and AllocatePages with FreePages.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2
};

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // An upper bound for the types above, not a type to allocate with.
  EfiMaxMemoryType = 15,
};

// TimerPeriodic rearms after each expiry, TimerRelative fires once, and TimerCancel stops a
// pending timer.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// Event types are bit flags that can be combined: EVT_TIMER | EVT_NOTIFY_SIGNAL is 0x80000200, a
// timer whose callback runs when it is signalled.
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_RUNTIME = 0x40000000;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// Already contains EVT_NOTIFY_SIGNAL (0x200) plus a low bit, so a mask test for 0x200 matches this
// type too. Compare the whole value to tell them apart.
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Includes the EVT_RUNTIME bit, 0x40000000, as well as EVT_NOTIFY_SIGNAL.
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

constexpr UINTN EFI_PAGE_SIZE = 4096;
constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up to whole pages: 0 gives 0, 1 and 4096 give 1, and 4097 gives 2. Shifting first and
// adding the remainder's page afterwards avoids the overflow that adding 4095 to a Size near the
// 64-bit limit would cause. The 0xFFF mask must stay equal to EFI_PAGE_SIZE - 1.
constexpr UINTN EfiSizeToPages(UINTN Size) {
  return (Size >> EFI_PAGE_SHIFT) + ((Size & 0xFFF) ? 1 : 0);
}

// Four bytes of padding follow Type, so PhysicalStart begins at offset 8 and the size is 40. Step
// through a memory map by the DescriptorSize that GetMemoryMap returns, not by sizeof, because
// firmware may use a larger stride.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

// The firmware calls this directly, so a callback must itself be declared EFIAPI. Context is the
// NotifyContext pointer given when the event was created, and what it points at must outlive the
// event.
typedef EFIAPI VOID (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID* Context);
typedef VOID* EFI_FUNCTION_POINTER; // a member the driver never calls

// Do not reorder, insert or drop members: every later service would then be called through the
// wrong slot.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFIAPI EFI_TPL (*RaiseTPL)(EFI_TPL NewTpl);
  EFIAPI VOID (*RestoreTPL)(EFI_TPL OldTpl);
  // Memory is read as well as written: it holds the upper limit for AllocateMaxAddress and the
  // exact address for AllocateAddress. Pages counts 4 KiB pages, so convert byte sizes with
  // EfiSizeToPages.
  EFIAPI EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  EFIAPI EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize is in bytes and goes both ways. Too small a buffer yields EFI_BUFFER_TOO_SMALL
  // and the needed size; allocating that buffer can itself enlarge the map, so leave some room
  // before retrying.
  EFIAPI EFI_STATUS (*GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                    UINTN* MapKey, UINTN* DescriptorSize,
                                    UINT32* DescriptorVersion);
  EFIAPI EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFIAPI EFI_STATUS (*FreePool)(VOID* Buffer);
  EFIAPI EFI_STATUS (*CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                   VOID* NotifyContext, EFI_EVENT* Event);
  // TriggerTime is in units of 100 ns, so 10 ms is 100000. Stall below counts microseconds
  // instead.
  EFIAPI EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFIAPI EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFIAPI EFI_STATUS (*SignalEvent)(EFI_EVENT Event);
  EFIAPI EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
  EFIAPI EFI_STATUS (*CheckEvent)(EFI_EVENT Event);
  // Handle is a pointer because a null *Handle asks the firmware to create a new handle and store
  // it there.
  EFIAPI EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
  EFIAPI EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                  VOID* OldInterface, VOID* NewInterface);
  EFIAPI EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                                  VOID* Interface);
  EFIAPI EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                      VOID** Interface);
  // Fills the slot at 0xA0, between HandleProtocol at 0x98 and RegisterProtocolNotify at 0xA8.
  VOID* Reserved;
  // Event is signalled on later installations of Protocol. The Registration value is the search
  // key for finding the new instances, and an instance installed before the call needs a separate
  // lookup.
  EFIAPI EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID* Protocol, EFI_EVENT Event,
                                              VOID** Registration);
  // BufferSize is in bytes, not handles: room for four handles is 32.
  EFIAPI EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                    VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
  // Members of this type only hold their 8-byte place. To call one, give it its real EFIAPI
  // signature here; its offset stays the same.
  EFI_FUNCTION_POINTER LocateDevicePath;
  EFIAPI EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* Guid, VOID* Table);
  EFI_FUNCTION_POINTER LoadImage;
  EFI_FUNCTION_POINTER StartImage;
  EFI_FUNCTION_POINTER Exit;
  EFI_FUNCTION_POINTER UnloadImage;
  EFI_FUNCTION_POINTER ExitBootServices;
  EFI_FUNCTION_POINTER GetNextMonotonicCount;
  EFIAPI EFI_STATUS (*Stall)(UINTN Microseconds);
  EFI_FUNCTION_POINTER SetWatchdogTimer;
  EFI_FUNCTION_POINTER ConnectController;
  EFI_FUNCTION_POINTER DisconnectController;
  EFI_FUNCTION_POINTER OpenProtocol;
  EFI_FUNCTION_POINTER CloseProtocol;
  EFI_FUNCTION_POINTER OpenProtocolInformation;
  EFI_FUNCTION_POINTER ProtocolsPerHandle;
  // The firmware allocates Buffer, and the caller releases it with FreePool. NoHandles counts
  // handles, unlike the byte count of LocateHandle.
  EFIAPI EFI_STATUS (*LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                          const EFI_GUID* Protocol, VOID* SearchKey,
                                          UINTN* NoHandles, EFI_HANDLE** Buffer);
  EFIAPI EFI_STATUS (*LocateProtocol)(const EFI_GUID* Protocol, VOID* Registration,
                                      VOID** Interface);
  // Variadic: (Handle*, Guid*, Interface*, ..., NULL).
  EFIAPI EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE* Handle, ...);
  // Takes the handle by value, whereas the install call takes its address. The GUID and interface
  // pairs must end in a pointer-sized null; a plain 0 is a 32-bit int when passed through variadic
  // arguments.
  EFIAPI EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);
  EFI_FUNCTION_POINTER CalculateCrc32;
  EFIAPI VOID (*CopyMem)(VOID* Destination, const VOID* Source, UINTN Length);
  // Size comes before Value, the reverse of the C memset order.
  EFIAPI VOID (*SetMem)(VOID* Buffer, UINTN Size, UINT8 Value);
  EFIAPI EFI_STATUS (*CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl,
                                     EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                                     const EFI_GUID* EventGroup, EFI_EVENT* Event);
};
// The table header takes the first 24 bytes, hence 0x18 for the first service. Asserting
// individual offsets catches a swap of two members, which the total size would not.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18);
static_assert(offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 0x20);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePages) == 0x30);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 0x38);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 0x58);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 0x60);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 0x70);
static_assert(offsetof(EFI_BOOT_SERVICES, CheckEvent) == 0x78);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xB0);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
// 24 header bytes plus 44 eight-byte members make 376, or 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);
