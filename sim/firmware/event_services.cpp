// The boot services' event, timer, TPL and stall functions. A notify function runs on the
// firmware's thread when the TPL drops below its notify TPL: at once when the event is signalled
// below it, otherwise when RestoreTPL comes down past it. The event functions hold the TPL at
// TPL_HIGH_LEVEL while they change the queues, as a DXE core does.
#include "sim/firmware/event_model.h"
#include "sim/firmware/protocol_database.h"
#include "sim/firmware/services.h"

namespace sim::services {

EFIAPI EFI_TPL RaiseTPL(EFI_TPL NewTpl) {
  Firmware& firmware = ActiveFirmware();
  if (!CalledOnBsp(firmware, "RaiseTPL")) {
    std::lock_guard lock(firmware.mutex());
    return firmware.current_tpl;
  }
  EFI_TPL old;
  {
    std::lock_guard lock(firmware.mutex());
    old = firmware.current_tpl;
  }
  if (NewTpl < old || NewTpl > TPL_HIGH_LEVEL) {
    firmware.machine().ReportHazard("RaiseTPL to " + std::to_string(NewTpl) + " from " +
                                    std::to_string(old));
  }
  return firmware.RaiseTpl(NewTpl);
}

EFIAPI VOID RestoreTPL(EFI_TPL OldTpl) {
  Firmware& firmware = ActiveFirmware();
  if (!CalledOnBsp(firmware, "RestoreTPL")) {
    return;
  }
  {
    std::lock_guard lock(firmware.mutex());
    if (OldTpl > firmware.current_tpl) {
      firmware.machine().ReportHazard("RestoreTPL to " + std::to_string(OldTpl) + " above " +
                                      std::to_string(firmware.current_tpl));
    }
  }
  firmware.RestoreTpl(OldTpl);
}

EFIAPI EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              VOID* NotifyContext, EFI_EVENT* Event) {
  return CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFIAPI EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                EFI_EVENT* Event) {
  return EventServiced([&](Firmware& firmware) {
    return firmware.events().Create(Type, NotifyTpl, NotifyFunction,
                                    const_cast<VOID*>(NotifyContext), EventGroup, Event);
  });
}

EFIAPI EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  return EventServiced([&](Firmware& firmware) {
    return firmware.events().SetTimer(Event, Type, TriggerTime,
                                      firmware.machine().clock().now_ns());
  });
}

EFIAPI EFI_STATUS SignalEvent(EFI_EVENT Event) {
  return EventServiced([&](Firmware& firmware) { return firmware.events().Signal(Event); });
}

EFIAPI EFI_STATUS CloseEvent(EFI_EVENT Event) {
  return EventServiced([&](Firmware& firmware) {
    EFI_STATUS status = firmware.events().Close(Event);
    if (!EFI_ERROR(status)) {
      firmware.protocols().ForgetEvent(Event);
    }
    return status;
  });
}

EFIAPI EFI_STATUS CheckEvent(EFI_EVENT Event) {
  EFI_STATUS status =
      EventServiced([&](Firmware& firmware) { return firmware.events().Check(Event); });
  if (status != EFI_NOT_READY || !ActiveFirmware().OnFirmwareThread()) {
    return status;
  }
  // The TPL's restore has run the wait notify that Check queued; it may have signalled the event.
  return EventServiced([&](Firmware& firmware) { return firmware.events().ConsumeSignal(Event); },
                       "CheckEvent");
}

// Polls the events; while none is signalled, time moves on to the next timer deadline, since in
// this machine nothing else could signal them.
EFIAPI EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  Firmware& firmware = ActiveFirmware();
  if (!CalledOnBsp(firmware, "WaitForEvent")) {
    return EFI_UNSUPPORTED;
  }
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (firmware.current_tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      EFI_STATUS status = CheckEvent(Event[i]);
      if (status != EFI_NOT_READY) {
        *Index = i;
        return status;
      }
    }
    std::optional<uint64_t> deadline;
    {
      std::lock_guard lock(firmware.mutex());
      deadline = firmware.events().NextDeadline();
    }
    if (!deadline) {
      firmware.machine().ReportHazard("WaitForEvent on events that nothing can signal");
      return EFI_NOT_READY;
    }
    uint64_t now = firmware.machine().clock().now_ns();
    firmware.AdvanceClock(*deadline > now ? *deadline - now : 1);
  }
}

// A busy wait on the BSP: time passes, the TPL and the interrupt flag stay as they are.
EFIAPI EFI_STATUS Stall(UINTN Microseconds) {
  Firmware& firmware = ActiveFirmware();
  if (!CalledOnBsp(firmware, "Stall")) {
    return EFI_UNSUPPORTED;
  }
  firmware.Stall(Microseconds, "boot_services");
  return EFI_SUCCESS;
}

} // namespace sim::services
