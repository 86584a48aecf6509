// Handles with their protocol interfaces, the order in which interfaces were installed, and the
// notifications registered on a protocol. An installation signals every notification of its
// protocol; LocateProtocol with a registration key hands out, one at a time, the interfaces
// installed since that registration last looked.
#include "qemu/platform/dxe_core.h"
#include "qemu/platform/guid_compare.h"
#include "qemu/platform/bsp_guard.h"

namespace {

// Fixed capacities of the tables below. Nothing here allocates memory, so a call that needs one
// more entry than a table holds fails with EFI_OUT_OF_RESOURCES.
constexpr UINTN MaximumHandles = 64;
constexpr UINTN ProtocolsPerHandle = 8;
constexpr UINTN MaximumInstallations = 256;
constexpr UINTN MaximumNotifications = 32;

struct ProtocolEntry {
  EFI_GUID Guid;
  VOID* Interface;
};

// The address of an entry is the EFI_HANDLE value callers hold, so entries must stay in place for
// as long as handles are in use.
struct Handle {
  bool Used;
  UINTN Count;
  ProtocolEntry Protocols[ProtocolsPerHandle];
};

// Entries are only appended, never removed or moved, which is what lets a Notification keep a
// plain index into them.
struct Installation {
  EFI_GUID Guid;
  VOID* Interface;
};

// The address of an entry is the registration key that RegisterProtocolNotify returns and
// LocateProtocol takes.
struct Notification {
  bool Used;
  EFI_GUID Guid;
  EFI_EVENT Event;
  UINTN Position; // the next installation this registration has not yet seen
};

Handle Handles[MaximumHandles];
Installation Installations[MaximumInstallations];
UINTN InstallationCount;
Notification Notifications[MaximumNotifications];

// Compares the value with the addresses of used entries and does not dereference it, so null or a
// foreign pointer simply gives nullptr.
Handle* FindHandle(EFI_HANDLE Value) {
  for (Handle& Candidate : Handles) {
    if (Candidate.Used && &Candidate == Value) {
      return &Candidate;
    }
  }
  return nullptr;
}

// Marks the slot used at once. Callers must have made their other checks first, or a failed call
// would leave an empty handle behind.
Handle* NewHandle() {
  for (Handle& Candidate : Handles) {
    if (!Candidate.Used) {
      Candidate.Used = true;
      Candidate.Count = 0;
      return &Candidate;
    }
  }
  return nullptr;
}

ProtocolEntry* FindProtocol(Handle& On, const EFI_GUID& Guid) {
  for (UINTN Index = 0; Index < On.Count; Index++) {
    if (GuidEqual(On.Protocols[Index].Guid, Guid)) {
      return &On.Protocols[Index];
    }
  }
  return nullptr;
}

} // namespace

EFIAPI EFI_STATUS PlatformInstallProtocolInterface(EFI_HANDLE* HandlePointer,
                                                   const EFI_GUID* Protocol,
                                                   EFI_INTERFACE_TYPE InterfaceType,
                                                   VOID* Interface) {
  RequireBootstrapProcessor("InstallProtocolInterface");
  if (HandlePointer == nullptr || Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* On = nullptr;
  // A null handle asks for a new one. An existing handle may carry a GUID only once, since
  // FindProtocol returns the first match and a second interface could not be reached.
  if (*HandlePointer != nullptr) {
    On = FindHandle(*HandlePointer);
    if (On == nullptr || FindProtocol(*On, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // This comes before NewHandle so that a full installation list does not use up a handle. A new
  // handle starts with Count 0, so the check after it can only fail for an existing one.
  if (InstallationCount == MaximumInstallations) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (On == nullptr && (On = NewHandle()) == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (On->Count == ProtocolsPerHandle) {
    return EFI_OUT_OF_RESOURCES;
  }
  On->Protocols[On->Count++] = {*Protocol, Interface};
  *HandlePointer = On;
  // Recorded before the signals below, so that a notification function looking with its
  // registration key finds this interface.
  Installations[InstallationCount++] = {*Protocol, Interface};
  for (Notification& Notify : Notifications) {
    if (Notify.Used && GuidEqual(Notify.Guid, *Protocol)) {
      PlatformSignalEvent(Notify.Event);
    }
  }
  return EFI_SUCCESS;
}

// The arguments are pairs of GUID pointer and interface, ended by a null GUID pointer. EFIAPI uses
// the Microsoft calling convention, hence the ms variants of the va_list builtins. If
// *HandlePointer starts as null, the first installation stores the new handle there and the later
// pairs join it.
EFIAPI EFI_STATUS PlatformInstallMultipleProtocolInterfaces(EFI_HANDLE* HandlePointer, ...) {
  if (HandlePointer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  __builtin_ms_va_list Arguments;
  __builtin_ms_va_start(Arguments, HandlePointer);
  EFI_STATUS Status = EFI_SUCCESS;
  for (;;) {
    const EFI_GUID* Protocol = __builtin_va_arg(Arguments, const EFI_GUID*);
    if (Protocol == nullptr) {
      break;
    }
    VOID* Interface = __builtin_va_arg(Arguments, VOID*);
    Status =
        PlatformInstallProtocolInterface(HandlePointer, Protocol, EFI_NATIVE_INTERFACE, Interface);
    if (EFI_ERROR(Status)) {
      break; // what was installed stays: this platform never uninstalls
    }
  }
  __builtin_ms_va_end(Arguments);
  return Status;
}

EFIAPI EFI_STATUS PlatformHandleProtocol(EFI_HANDLE HandleValue, const EFI_GUID* Protocol,
                                         VOID** Interface) {
  RequireBootstrapProcessor("HandleProtocol");
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle* On = FindHandle(HandleValue);
  if (On == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* Entry = FindProtocol(*On, *Protocol);
  if (Entry == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Entry->Interface;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS PlatformRegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event,
                                                 VOID** Registration) {
  RequireBootstrapProcessor("RegisterProtocolNotify");
  if (Protocol == nullptr || Event == nullptr || Registration == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (Notification& Notify : Notifications) {
    if (!Notify.Used) {
      // Starting at the current count hides earlier installations: with 5 already recorded, the
      // first one this key can see is index 5.
      Notify = {true, *Protocol, Event, InstallationCount};
      *Registration = &Notify;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// With a registration key the call consumes installations in order; without one it searches the
// handles and changes no state, so repeated calls give the same answer.
EFIAPI EFI_STATUS PlatformLocateProtocol(const EFI_GUID* Protocol, VOID* Registration,
                                         VOID** Interface) {
  RequireBootstrapProcessor("LocateProtocol");
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Registration != nullptr) {
    for (Notification& Notify : Notifications) {
      if (!Notify.Used || &Notify != Registration) {
        continue;
      }
      // Position moves past entries of other protocols too. With Position 5, a count of 8 and
      // matches at 5 and 7, the first call returns 5, the second skips 6 and returns 7, and the
      // third gives EFI_NOT_FOUND.
      while (Notify.Position < InstallationCount) {
        const Installation& Next = Installations[Notify.Position++];
        if (GuidEqual(Next.Guid, *Protocol)) {
          *Interface = Next.Interface;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
  }
  for (Handle& Candidate : Handles) {
    if (Candidate.Used) {
      if (ProtocolEntry* Entry = FindProtocol(Candidate, *Protocol)) {
        *Interface = Entry->Interface;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

// Frees each registration tied to the event, so later installations no longer signal it and the
// slots can be taken again.
void ForgetNotificationsOf(EFI_EVENT Event) {
  for (Notification& Notify : Notifications) {
    if (Notify.Used && Notify.Event == Event) {
      Notify.Used = false;
    }
  }
}
