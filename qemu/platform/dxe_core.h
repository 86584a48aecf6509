// The platform's small DXE core: protocol database, events, timers and TPL, and the tables that
// hold them. Every service keeps the published calling convention and results.
#pragma once

#include "qemu/platform/uefi/tables.h"
#include "qemu/platform/uefi/cpu_arch.h"

// Protocol database.
EFIAPI EFI_STATUS PlatformInstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                   EFI_INTERFACE_TYPE InterfaceType,
                                                   VOID* Interface);
EFIAPI EFI_STATUS PlatformInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...);
EFIAPI EFI_STATUS PlatformHandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                         VOID** Interface);
EFIAPI EFI_STATUS PlatformRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                 VOID** Registration);
EFIAPI EFI_STATUS PlatformLocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                         VOID** Interface);
// Called when an event is closed: its protocol notifications go with it.
void ForgetNotificationsOf(EFI_EVENT Event);

// Events, timers and TPL.
EFIAPI EFI_TPL PlatformRaiseTpl(EFI_TPL NewTpl);
EFIAPI VOID PlatformRestoreTpl(EFI_TPL OldTpl);
EFIAPI EFI_STATUS PlatformCreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                      EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                      EFI_EVENT* Event);
EFIAPI EFI_STATUS PlatformCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                        EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                                        const EFI_GUID* EventGroup, EFI_EVENT* Event);
EFIAPI EFI_STATUS PlatformSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
EFIAPI EFI_STATUS PlatformSignalEvent(EFI_EVENT Event);
EFIAPI EFI_STATUS PlatformCloseEvent(EFI_EVENT Event);
EFIAPI EFI_STATUS PlatformCheckEvent(EFI_EVENT Event);
EFIAPI EFI_STATUS PlatformWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);

// The CPU architectural protocol once it is installed: TPL changes then turn the interrupt flag
// on and off through it, as a DXE core does.
extern EFI_CPU_ARCH_PROTOCOL* CpuArch;
// Called from the timer interrupt: advances the system time and signals the timers that are due.
void TimerTick(UINT64 ElapsedIn100ns);
UINT64 SystemTimeIn100ns();
EFI_TPL CurrentTpl();

// The boot-services table, built once from the services above.
EFI_BOOT_SERVICES* BuildBootServices();
EFIAPI EFI_STATUS BootServicesStall(UINTN Microseconds);
