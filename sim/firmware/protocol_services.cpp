// The boot services' protocol and handle functions over the protocol database.
#include <cstring>
#include <vector>

#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/protocol_database.h"
#include "sim/firmware/services.h"

namespace sim::services {

// Exposes the protocol database as boot services. The single-interface calls and look-ups hand a
// lambda to Serviced, which refuses processors other than the BSP, runs the work under the
// firmware lock and dispatches due notifications after releasing it. The two handle searches add
// the copying of results into a caller's buffer or a pool buffer. The variadic calls collect their
// pairs first and then go through the single-interface services, so each pair takes the lock
// separately and a failure has to be undone pair by pair.
EFIAPI EFI_STATUS InstallProtocolInterface(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return Serviced([&](Firmware& firmware) {
    return firmware.protocols().Install(Handle, Protocol, Interface);
  });
}

EFIAPI EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID* OldInterface, VOID* NewInterface) {
  return Serviced([&](Firmware& firmware) {
    return firmware.protocols().Reinstall(Handle, Protocol, OldInterface, NewInterface);
  });
}

EFIAPI EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                             VOID* Interface) {
  return Serviced([&](Firmware& firmware) {
    return firmware.protocols().Uninstall(Handle, Protocol, Interface);
  });
}

EFIAPI EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface) {
  return Serviced([&](Firmware& firmware) {
    return firmware.protocols().HandleProtocol(Handle, Protocol, Interface);
  });
}

EFIAPI EFI_STATUS RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event,
                                         VOID** Registration) {
  return Serviced([&](Firmware& firmware) {
    return firmware.protocols().RegisterNotify(Protocol, Event, Registration);
  });
}

EFIAPI EFI_STATUS LocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  return Serviced([&](Firmware& firmware) {
    return firmware.protocols().Locate(Protocol, Registration, Interface);
  });
}

EFIAPI EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                               VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer) {
  return Serviced([&](Firmware& firmware) {
    if (BufferSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    EFI_STATUS status = firmware.protocols().Search(SearchType, Protocol, SearchKey, &found);
    // A failed search returns before the caller's size is touched.
    if (EFI_ERROR(status)) {
      return status;
    }
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // The size is tested before the buffer pointer, so a caller can ask for the size with a zero
    // size and a null buffer. Three handles of 8 bytes give EFI_BUFFER_TOO_SMALL and a size of 24.
    // Only a sufficient size with a null buffer is an invalid parameter.
    if (*BufferSize < needed) {
      *BufferSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::memcpy(Buffer, found.data(), needed);
    *BufferSize = needed;
    return EFI_SUCCESS;
  });
}

EFIAPI EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer) {
  return Serviced([&](Firmware& firmware) {
    if (NoHandles == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *NoHandles = 0;
    *Buffer = nullptr;
    // Both outputs are already cleared here, so any failure below leaves the caller with a count
    // of zero and a null buffer.
    std::vector<EFI_HANDLE> found;
    EFI_STATUS status = firmware.protocols().Search(SearchType, Protocol, SearchKey, &found);
    if (EFI_ERROR(status)) {
      return status;
    }
    void* pool = nullptr;
    // The size is never zero, since Search reports an empty result as EFI_NOT_FOUND. On success
    // the pool buffer passes to the caller, who has to free it.
    status = firmware.memory().AllocatePool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE),
                                            &pool);
    if (EFI_ERROR(status)) {
      return status;
    }
    std::memcpy(pool, found.data(), found.size() * sizeof(EFI_HANDLE));
    *Buffer = static_cast<EFI_HANDLE*>(pool);
    *NoHandles = found.size();
    return EFI_SUCCESS;
  });
}

namespace {

struct ProtocolPair {
  const EFI_GUID* guid;
  void* interface;
};

// The (GUID, interface) pairs of a variadic list up to its terminating null GUID.
std::vector<ProtocolPair> ReadPairs(__builtin_ms_va_list& arguments) {
  std::vector<ProtocolPair> pairs;
  for (;;) {
    // The GUID is tested before its partner is read, so the terminator needs no interface after
    // it. A null interface does not end the list, but a list without a null GUID would be read
    // past its end.
    const EFI_GUID* guid = __builtin_va_arg(arguments, const EFI_GUID*);
    if (guid == nullptr) {
      return pairs;
    }
    pairs.push_back({guid, __builtin_va_arg(arguments, void*)});
  }
}

} // namespace

// All or nothing: an error uninstalls what this call installed. The TPL is raised so that the
// notifications see every interface of the call.
EFIAPI EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  // EFIAPI functions use the Microsoft calling convention, so their variadic arguments need the
  // matching list type and not the plain va_list. Copying the pairs out also lets the rollback
  // walk backwards, which an argument list cannot do.
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Handle);
  std::vector<ProtocolPair> pairs = ReadPairs(arguments);
  __builtin_ms_va_end(arguments);
  if (!CalledOnBsp(ActiveFirmware(), "InstallMultipleProtocolInterfaces")) {
    return EFI_UNSUPPORTED;
  }
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  // The first install may create a handle and write it to the caller's variable. The old value is
  // kept so that a failed call can put it back, which matters when the rollback removes the new
  // handle.
  EFI_HANDLE original = *Handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  // After a failure the counter is the index of the pair that failed, which is also the number
  // installed. An empty list installs nothing and succeeds.
  for (; installed < pairs.size(); ++installed) {
    status = InstallProtocolInterface(Handle, pairs[installed].guid, EFI_NATIVE_INTERFACE,
                                      pairs[installed].interface);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  if (EFI_ERROR(status)) {
    // The decrement skips the failed pair: a failure at index 2 uninstalls 1 and then 0. A GUID
    // listed twice ends up here, because its second install is refused.
    while (installed-- > 0) {
      UninstallProtocolInterface(*Handle, pairs[installed].guid, pairs[installed].interface);
    }
    *Handle = original;
  }
  // Success and rollback both pass through here, so the caller gets its own TPL back either way.
  RestoreTPL(old);
  return status;
}

EFIAPI EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list arguments;
  __builtin_ms_va_start(arguments, Handle);
  std::vector<ProtocolPair> pairs = ReadPairs(arguments);
  __builtin_ms_va_end(arguments);
  if (!CalledOnBsp(ActiveFirmware(), "UninstallMultipleProtocolInterfaces")) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = EFI_SUCCESS;
  size_t removed = 0;
  // Pairs are removed in list order, and the first one that does not match stops the loop with
  // removed as its index.
  for (; removed < pairs.size(); ++removed) {
    status = UninstallProtocolInterface(Handle, pairs[removed].guid, pairs[removed].interface);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  if (EFI_ERROR(status)) {
    while (removed-- > 0) {
      InstallProtocolInterface(&Handle, pairs[removed].guid, EFI_NATIVE_INTERFACE,
                               pairs[removed].interface);
    }
    // Whatever the single uninstall reported, such as EFI_NOT_FOUND, the caller sees this one
    // error.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

} // namespace sim::services
