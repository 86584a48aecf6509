// The protocol rules of the boot services. An installation signals the event of every
// registration for that GUID; a registration key then hands out the instances installed since
// its previous look-up, one per call, oldest first.
#include "sim/firmware/protocol_database.h"

#include <algorithm>

#include "sim/firmware/event_model.h"

namespace sim {

// Keeps handles, their interfaces and the notification keys in step through one rising serial
// number. A handle or key is the address of its heap record, so look-ups compare addresses and
// never dereference the caller's value, and growth of the vectors leaves those addresses valid.
// Install and Reinstall stamp the interface with the next serial and then signal the registered
// events. Locate and Search later ask NextAfter for the lowest serial beyond a key's position, and
// move that position forward on each hit.
EFI_HANDLE ProtocolDatabase::CreatePermanentHandle() {
  handles_.push_back(std::make_unique<HandleRecord>());
  handles_.back()->permanent = true;
  return handles_.back().get();
}

HandleRecord* ProtocolDatabase::FindHandle(EFI_HANDLE handle) const {
  for (const auto& record : handles_) {
    if (record.get() == handle) {
      return record.get();
    }
  }
  return nullptr;
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE handle) const {
  return FindHandle(handle) != nullptr;
}

// A handle holds at most one interface per GUID, because Install refuses a second, so the first
// match is the only one. The result points into the record's vector and must not be kept across an
// install or uninstall on that handle.
const InstalledInterface* ProtocolDatabase::FindOn(const HandleRecord& record,
                                                   const EFI_GUID& guid) const {
  for (const InstalledInterface& installed : record.interfaces) {
    if (GuidEquals(installed.guid, guid)) {
      return &installed;
    }
  }
  return nullptr;
}

// An event registered twice for the same GUID is signalled once for each registration.
void ProtocolDatabase::Notify(const EFI_GUID& guid) {
  for (const auto& registration : registrations_) {
    if (GuidEquals(registration->guid, guid)) {
      events_.Signal(registration->event);
    }
  }
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface) {
  if (handle == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* record = nullptr;
  if (*handle != nullptr) {
    record = FindHandle(*handle);
    // An unknown handle and a GUID already present on the handle give the same error, and nothing
    // has been changed at this point.
    if (record == nullptr || FindOn(*record, *guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // A null handle asks for a new one. Its address is written back, so the caller can pass it in
    // again to add more protocols to the same handle.
    handles_.push_back(std::make_unique<HandleRecord>());
    record = handles_.back().get();
    *handle = record;
  }
  // The interface must be in the record before Notify, so that whoever reacts to the event can
  // find it.
  record->interfaces.push_back({*guid, interface, next_serial_++});
  Notify(*guid);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* interface) {
  HandleRecord* record = FindHandle(handle);
  if (record == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto it =
      std::find_if(record->interfaces.begin(), record->interfaces.end(),
                   [&](const InstalledInterface& installed) {
                     // Both the GUID and the interface pointer must match; the right GUID with
                     // another pointer ends in EFI_NOT_FOUND.
                     return GuidEquals(installed.guid, *guid) && installed.interface == interface;
                   });
  if (it == record->interfaces.end()) {
    return EFI_NOT_FOUND;
  }
  record->interfaces.erase(it);
  // Losing its last interface ends a handle unless it is permanent. The erase frees the record, so
  // record dangles afterwards and FindHandle no longer knows the old value.
  if (record->interfaces.empty() && !record->permanent) {
    std::erase_if(handles_, [&](const auto& owned) { return owned.get() == record; });
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, void* old_interface,
                                       void* new_interface) {
  HandleRecord* record = FindHandle(handle);
  if (record == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (InstalledInterface& installed : record->interfaces) {
    if (GuidEquals(installed.guid, *guid) && installed.interface == old_interface) {
      // A reinstalled interface is new to the registrations, as after uninstall and install.
      installed.interface = new_interface;
      // The new serial also moves the interface behind its peers: if A has 1 and B has 2,
      // reinstalling A gives it 3, and a look-up without a key now returns B.
      installed.serial = next_serial_++;
      Notify(*guid);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                            void** interface) const {
  HandleRecord* record = FindHandle(handle);
  if (record == nullptr || guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Success depends on the entry being found, not on its pointer, so a protocol installed with a
  // null interface still succeeds. A missing protocol nulls the output, while invalid arguments
  // leave it untouched.
  const InstalledInterface* installed = FindOn(*record, *guid);
  *interface = installed != nullptr ? installed->interface : nullptr;
  return installed != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID* guid, EFI_EVENT event,
                                            void** registration) {
  if (guid == nullptr || registration == nullptr || !events_.IsEvent(event)) {
    return EFI_INVALID_PARAMETER;
  }
  registrations_.push_back(std::make_unique<NotifyRegistration>());
  NotifyRegistration& added = *registrations_.back();
  // Only instances installed from now on are new to this key.
  added = {*guid, event, next_serial_ - 1};
  *registration = &added;
  return EFI_SUCCESS;
}

NotifyRegistration* ProtocolDatabase::FindRegistration(void* key) const {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) {
      return registration.get();
    }
  }
  return nullptr;
}

const InstalledInterface* ProtocolDatabase::NextAfter(const EFI_GUID& guid, uint64_t serial,
                                                      EFI_HANDLE* handle) const {
  const InstalledInterface* best = nullptr;
  for (const auto& record : handles_) {
    const InstalledInterface* installed = FindOn(*record, guid);
    // Handles are scanned in creation order, which need not be install order, hence the search for
    // a minimum. With serials 9, 2 and 5 and a position of 2, this picks 5, and the next look-up
    // from 5 picks 9.
    if (installed != nullptr && installed->serial > serial &&
        (best == nullptr || installed->serial < best->serial)) {
      best = installed;
      *handle = record.get();
    }
  }
  return best;
}

const InstalledInterface* ProtocolDatabase::First(const EFI_GUID& guid) const {
  EFI_HANDLE handle = nullptr;
  // Serials start at 1, so 0 lies before every instance and yields the oldest one still installed.
  return NextAfter(guid, 0, &handle);
}

EFI_STATUS ProtocolDatabase::Locate(const EFI_GUID* guid, void* registration, void** interface) {
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  EFI_HANDLE handle = nullptr;
  const InstalledInterface* found = nullptr;
  if (registration == nullptr) {
    found = NextAfter(*guid, 0, &handle);
  } else {
    NotifyRegistration* key = FindRegistration(registration);
    if (key == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The key names its protocol; the GUID argument is not consulted, as in a DXE core.
    found = NextAfter(key->guid, key->position, &handle);
    // The position moves only on a hit. A look-up that finds nothing leaves the key as it was, and
    // a later installation is still new to it.
    if (found != nullptr) {
      key->position = found->serial;
    }
  }
  if (found == nullptr) {
    return EFI_NOT_FOUND;
  }
  *interface = found->interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE kind, const EFI_GUID* guid, void* key,
                                    std::vector<EFI_HANDLE>* found) {
  found->clear();
  switch (kind) {
  case AllHandles:
    for (const auto& record : handles_) {
      found->push_back(record.get());
    }
    break;
  case ByProtocol:
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    for (const auto& record : handles_) {
      if (FindOn(*record, *guid) != nullptr) {
        found->push_back(record.get());
      }
    }
    break;
  case ByRegisterNotify: {
    NotifyRegistration* registration = FindRegistration(key);
    if (registration == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_HANDLE handle = nullptr;
    const InstalledInterface* next = NextAfter(registration->guid, registration->position, &handle);
    // One look-up yields at most one handle. It advances the same position that Locate uses, so an
    // instance handed out by either is not repeated by the other for this key.
    if (next != nullptr) {
      registration->position = next->serial;
      found->push_back(handle);
    }
    break;
  }
  default:
    return EFI_INVALID_PARAMETER;
  }
  return found->empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void ProtocolDatabase::ForgetEvent(EFI_EVENT event) {
  // This frees the registrations, so a key still held by a caller is no longer found and gets
  // EFI_INVALID_PARAMETER.
  std::erase_if(registrations_,
                [&](const auto& registration) { return registration->event == event; });
}

} // namespace sim
