// Event set-up: protocol notifications and the legacy-boot event group.
#include "driver/core/service_layer.h"
#include "driver/uefi/guids.h"

EFI_EVENT RegisterProtocolCallback(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                   EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                   VOID** Registration) {
  EFI_EVENT Event = nullptr;
  BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  BootServices->RegisterProtocolNotify(ProtocolGuid, Event, Registration);
  // Signalled once now, so that an instance installed before the registration is seen too.
  BootServices->SignalEvent(Event);
  return Event;
}

namespace {

EFIAPI VOID IgnoreNotify(EFI_EVENT, VOID*) {}

} // namespace

EFI_STATUS CreateLegacyBootNotify(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID* NotifyContext, EFI_EVENT* Event) {
  EFI_EVENT_NOTIFY Function = NotifyFunction != nullptr ? NotifyFunction : IgnoreNotify;
  return BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, Function, NotifyContext,
                                     &EFI_EVENT_LEGACY_BOOT_GUID, Event);
}
