// Handles and the protocol interfaces installed on them, with the registrations of protocol
// notifications. Plain data; the services hold the firmware lock around every use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/uefi/boot_services.h"

namespace sim {

class EventModel;

struct InstalledInterface {
  EFI_GUID guid;
  void* interface;
  uint64_t serial; // install order over the whole database
};

struct HandleRecord {
  std::vector<InstalledInterface> interfaces;
  bool permanent = false; // the image handle stays even without protocols
};

// What RegisterProtocolNotify hands out as the registration key.
struct NotifyRegistration {
  EFI_GUID guid;
  EFI_EVENT event;
  uint64_t position; // serial of the last instance this key has returned (or of registration)
};

class ProtocolDatabase {
public:
  explicit ProtocolDatabase(EventModel& events) : events_(events) {}

  EFI_HANDLE CreatePermanentHandle();
  EFI_STATUS Install(EFI_HANDLE* handle, const EFI_GUID* guid, void* interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID* guid, void* interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID* guid, void* old_interface,
                       void* new_interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) const;
  EFI_STATUS RegisterNotify(const EFI_GUID* guid, EFI_EVENT event, void** registration);
  EFI_STATUS Locate(const EFI_GUID* guid, void* registration, void** interface);
  // Handles for LocateHandle / LocateHandleBuffer; by registration this is the next new one.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE kind, const EFI_GUID* guid, void* key,
                    std::vector<EFI_HANDLE>* found);
  // Drops the registrations that name a closed event.
  void ForgetEvent(EFI_EVENT event);

  bool IsHandle(EFI_HANDLE handle) const;
  const InstalledInterface* First(const EFI_GUID& guid) const;
  size_t handle_count() const { return handles_.size(); }

private:
  HandleRecord* FindHandle(EFI_HANDLE handle) const;
  const InstalledInterface* FindOn(const HandleRecord& record, const EFI_GUID& guid) const;
  // The oldest instance of guid installed after the given serial, and its handle.
  const InstalledInterface* NextAfter(const EFI_GUID& guid, uint64_t serial,
                                      EFI_HANDLE* handle) const;
  NotifyRegistration* FindRegistration(void* key) const;
  void Notify(const EFI_GUID& guid);

  EventModel& events_;
  std::vector<std::unique_ptr<HandleRecord>> handles_; // in creation order
  std::vector<std::unique_ptr<NotifyRegistration>> registrations_;
  uint64_t next_serial_ = 1;
};

} // namespace sim
