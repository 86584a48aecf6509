// Events, timers and task priority levels as a DXE core keeps them. A notification runs when its
// event is signalled and the TPL is below the notification's TPL, otherwise when the TPL is next
// restored below it. Raising to TPL_HIGH_LEVEL turns interrupts off and restoring below it turns
// them on again, through the CPU architectural protocol once it is installed.
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/guid_compare.h"
#include "qemu/platform/bsp_guard.h"

// Keeps events in a fixed array and runs their notifications in order of TPL. Signalling or a
// timer tick only marks an event and queues its notification; PlatformRestoreTpl is where queued
// notifications get called. The services therefore wrap their changes in a raise to TPL_HIGH_LEVEL
// and a restore, which both keeps the timer interrupt out of the array and delivers what was
// queued. The current TPL, the system time and the array are shared state, and the handle given to
// callers is the address of an array slot.
EFI_CPU_ARCH_PROTOCOL* CpuArch;

namespace {

constexpr UINTN MaximumEvents = 128;

struct Event {
  bool Used;
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID* NotifyContext;
  bool HasGroup;
  EFI_GUID Group;
  // For a notify-signal event this stays set only until its notification is dispatched; for the
  // others PlatformCheckEvent clears it.
  bool Signaled;
  bool NotifyQueued;
  bool TimerArmed;
  UINT64 TriggerTime;
  // 0 marks a one-shot timer.
  UINT64 Period;
};

Event Events[MaximumEvents];
EFI_TPL Tpl = TPL_APPLICATION;
volatile UINT64 SystemTime;

// Compares the handle with slot addresses instead of dereferencing it, so a null or foreign
// handle, or one whose slot is unused, gives nullptr.
Event* FindEvent(EFI_EVENT Value) {
  for (Event& Candidate : Events) {
    if (Candidate.Used && &Candidate == Value) {
      return &Candidate;
    }
  }
  return nullptr;
}

void SetInterruptState(bool Enable) {
  if (CpuArch == nullptr) {
    return; // before the CPU architectural protocol, interrupts stay as the boot left them: off
  }
  if (Enable) {
    CpuArch->EnableInterrupt(CpuArch);
  } else {
    CpuArch->DisableInterrupt(CpuArch);
  }
}

// The highest TPL with a queued notification, or 0.
EFI_TPL HighestPendingTpl() {
  EFI_TPL Highest = 0;
  for (const Event& Candidate : Events) {
    if (Candidate.Used && Candidate.NotifyQueued && Candidate.NotifyTpl > Highest) {
      Highest = Candidate.NotifyTpl;
    }
  }
  return Highest;
}

// Runs every queued notification of one TPL; the caller has set the TPL to that level.
void DispatchNotifications(EFI_TPL Level) {
  // The scan restarts from the first slot after each call, since a notification may queue, close
  // or create events. Within one TPL the order is therefore by slot, not by time of signalling.
  for (;;) {
    Event* Next = nullptr;
    for (Event& Candidate : Events) {
      if (Candidate.Used && Candidate.NotifyQueued && Candidate.NotifyTpl == Level) {
        Next = &Candidate;
        break;
      }
    }
    if (Next == nullptr) {
      return;
    }
    // The flags are cleared before the call, so the function can signal its own event again and
    // have it queued anew.
    Next->NotifyQueued = false;
    if ((Next->Type & EVT_NOTIFY_SIGNAL) != 0) {
      Next->Signaled = false;
    }
    Next->NotifyFunction(Next, Next->NotifyContext);
  }
}

void SignalOne(Event& Target) {
  // Repeated signals collapse: three signals before the notification runs give one call.
  if (Target.Signaled) {
    return;
  }
  Target.Signaled = true;
  if ((Target.Type & EVT_NOTIFY_SIGNAL) != 0) {
    Target.NotifyQueued = true;
  }
}

bool ValidNotifyTpl(EFI_TPL NotifyTpl) {
  return NotifyTpl > TPL_APPLICATION && NotifyTpl <= TPL_HIGH_LEVEL;
}

} // namespace

EFI_TPL CurrentTpl() {
  return Tpl;
}

UINT64 SystemTimeIn100ns() {
  return SystemTime;
}

EFIAPI EFI_TPL PlatformRaiseTpl(EFI_TPL NewTpl) {
  RequireBootstrapProcessor("RaiseTpl");
  EFI_TPL Old = Tpl;
  if (NewTpl < Old) {
    return Old; // a raise below the current level is a caller's fault; the level is kept
  }
  if (NewTpl >= TPL_HIGH_LEVEL && Old < TPL_HIGH_LEVEL) {
    SetInterruptState(false);
  }
  Tpl = NewTpl;
  return Old;
}

EFIAPI VOID PlatformRestoreTpl(EFI_TPL NewTpl) {
  RequireBootstrapProcessor("RestoreTpl");
  EFI_TPL Previous = Tpl;
  if (NewTpl > Previous) {
    return; // a restore above the current level is a caller's fault; ignored
  }
  if (Previous >= TPL_HIGH_LEVEL && NewTpl < TPL_HIGH_LEVEL) {
    Tpl = TPL_HIGH_LEVEL;
  }
  // The highest level is looked up again on each pass because a notification can queue more.
  // Restoring to TPL_APPLICATION with work queued at TPL_NOTIFY and TPL_CALLBACK runs the
  // TPL_NOTIFY work first; work at exactly NewTpl stays queued.
  for (EFI_TPL Level = HighestPendingTpl(); Level > NewTpl; Level = HighestPendingTpl()) {
    Tpl = Level;
    if (Level < TPL_HIGH_LEVEL) {
      SetInterruptState(true);
    }
    DispatchNotifications(Level);
  }
  Tpl = NewTpl;
  // Tpl is lowered first, so a tick that arrives at once sees the new level.
  if (Previous >= TPL_HIGH_LEVEL && NewTpl < TPL_HIGH_LEVEL) {
    SetInterruptState(true);
  }
}

EFIAPI EFI_STATUS PlatformCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                        EFI_EVENT_NOTIFY NotifyFunction, const VOID* NotifyContext,
                                        const EFI_GUID* EventGroup, EFI_EVENT* EventOut) {
  RequireBootstrapProcessor("CreateEventEx");
  if (EventOut == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool Notifies = (Type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0;
  if ((Type & EVT_NOTIFY_SIGNAL) != 0 && (Type & EVT_NOTIFY_WAIT) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Notifies && (NotifyFunction == nullptr || !ValidNotifyTpl(NotifyTpl))) {
    return EFI_INVALID_PARAMETER;
  }
  if (EventGroup != nullptr && (Type & EVT_NOTIFY_WAIT) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  // Takes the first free slot; when all 128 are in use the status stays EFI_OUT_OF_RESOURCES and
  // the caller's handle is not written.
  for (Event& Candidate : Events) {
    if (!Candidate.Used) {
      Candidate = {};
      Candidate.Used = true;
      Candidate.Type = Type;
      Candidate.NotifyTpl = NotifyTpl;
      Candidate.NotifyFunction = NotifyFunction;
      Candidate.NotifyContext = const_cast<VOID*>(NotifyContext);
      if (EventGroup != nullptr) {
        Candidate.HasGroup = true;
        Candidate.Group = *EventGroup;
      }
      *EventOut = &Candidate;
      Status = EFI_SUCCESS;
      break;
    }
  }
  PlatformRestoreTpl(Old);
  return Status;
}

EFIAPI EFI_STATUS PlatformCreateEvent(UINT32 Type, EFI_TPL NotifyTpl,
                                      EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                      EFI_EVENT* EventOut) {
  return PlatformCreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, EventOut);
}

EFIAPI EFI_STATUS PlatformSignalEvent(EFI_EVENT Value) {
  RequireBootstrapProcessor("SignalEvent");
  Event* Target = FindEvent(Value);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  if (Target->HasGroup) {
    EFI_GUID Group = Target->Group;
    for (Event& Member : Events) {
      if (Member.Used && Member.HasGroup && GuidEqual(Member.Group, Group)) {
        SignalOne(Member);
      }
    }
  } else {
    SignalOne(*Target);
  }
  PlatformRestoreTpl(Old);
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS PlatformCloseEvent(EFI_EVENT Value) {
  RequireBootstrapProcessor("CloseEvent");
  Event* Target = FindEvent(Value);
  if (Target == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  // Clearing Used is enough to drop a queued notification and an armed timer, as the scans test it
  // first.
  Target->Used = false;
  ForgetNotificationsOf(Value);
  PlatformRestoreTpl(Old);
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS PlatformCheckEvent(EFI_EVENT Value) {
  RequireBootstrapProcessor("CheckEvent");
  Event* Target = FindEvent(Value);
  // A notify-signal event cannot be polled; its signaled state belongs to the dispatcher.
  if (Target == nullptr || (Target->Type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  if (!Target->Signaled && (Target->Type & EVT_NOTIFY_WAIT) != 0) {
    Target->NotifyQueued = true; // the wait notification may signal it
  }
  // This restore runs the queued wait notification if the caller's TPL is below its level, so the
  // test of Signaled has to come after it.
  PlatformRestoreTpl(Old);
  Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  EFI_STATUS Status = EFI_NOT_READY;
  if (Target->Signaled) {
    Target->Signaled = false;
    Status = EFI_SUCCESS;
  }
  PlatformRestoreTpl(Old);
  return Status;
}

EFIAPI EFI_STATUS PlatformWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* EventList, UINTN* Index) {
  RequireBootstrapProcessor("WaitForEvent");
  if (NumberOfEvents == 0 || EventList == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // At a higher level the polling loop could hold back the notifications that would signal the
  // event.
  if (Tpl != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (UINTN Next = 0; Next < NumberOfEvents; Next++) {
      EFI_STATUS Status = PlatformCheckEvent(EventList[Next]);
      // An invalid event also ends the wait, with Index telling which one it was.
      if (Status != EFI_NOT_READY) {
        *Index = Next;
        return Status;
      }
    }
    asm volatile("pause");
  }
}

EFIAPI EFI_STATUS PlatformSetTimer(EFI_EVENT Value, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  RequireBootstrapProcessor("SetTimer");
  Event* Target = FindEvent(Value);
  if (Target == nullptr || (Target->Type & EVT_TIMER) == 0 || Type > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  Target->TimerArmed = Type != TimerCancel;
  Target->Period = Type == TimerPeriodic ? TriggerTime : 0;
  // Counted from now: at time 1000 a TriggerTime of 500 is due at 1500. A cancel writes it too,
  // but TimerArmed is false then.
  Target->TriggerTime = SystemTime + TriggerTime;
  PlatformRestoreTpl(Old);
  return EFI_SUCCESS;
}

void TimerTick(UINT64 ElapsedIn100ns) {
  EFI_TPL Old = PlatformRaiseTpl(TPL_HIGH_LEVEL);
  SystemTime = SystemTime + ElapsedIn100ns;
  for (Event& Candidate : Events) {
    if (!Candidate.Used || !Candidate.TimerArmed || Candidate.TriggerTime > SystemTime) {
      continue;
    }
    if (Candidate.Period == 0) {
      Candidate.TimerArmed = false;
    } else {
      // A periodic timer that fell behind fires once and takes up its period from now.
      Candidate.TriggerTime += Candidate.Period;
      // Due at 100 with period 10 and the time now 135: 110 is still past, so the next is 145.
      if (Candidate.TriggerTime <= SystemTime) {
        Candidate.TriggerTime = SystemTime + Candidate.Period;
      }
    }
    SignalOne(Candidate);
  }
  // Due notifications run here, inside the interrupt, if the interrupted TPL is below theirs; the
  // others wait for a later restore.
  PlatformRestoreTpl(Old);
}
