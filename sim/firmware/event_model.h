// Events of the boot services: signal state, notify queue by TPL, event groups and timers on the
// virtual clock. Plain data; the services hold the firmware lock around every use.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "driver/uefi/boot_services.h"

namespace sim {

struct EventRecord {
  uint32_t type;
  EFI_TPL notify_tpl;
  EFI_EVENT_NOTIFY notify;
  void* context;
  std::optional<EFI_GUID> group;
  bool signaled = false;
  bool queued = false;
  bool timer_armed = false;
  uint64_t deadline_ns = 0;
  bool periodic = false;
  uint64_t period_ns = 0;
};

// A notification taken off the queue, to be called without the firmware lock.
struct DueNotify {
  EFI_EVENT event;
  EFI_EVENT_NOTIFY notify;
  void* context;
  EFI_TPL tpl;
};

class EventModel {
public:
  EFI_STATUS Create(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void* context,
                    const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS Close(EFI_EVENT event);
  EFI_STATUS Signal(EFI_EVENT event); // the event, or every event of its group
  void SignalGroup(const EFI_GUID& group);
  EFI_STATUS Check(EFI_EVENT event);
  EFI_STATUS ConsumeSignal(EFI_EVENT event); // signalled: clear it and succeed
  EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY kind, uint64_t trigger_100ns,
                      uint64_t now_ns);

  // Signals every armed timer whose deadline has come.
  void FireTimers(uint64_t now_ns);
  // The earliest deadline of an armed timer, if any.
  std::optional<uint64_t> NextDeadline() const;
  // The earliest deadline after now_ns at which a timer fires: where the clock stops on its way.
  // A periodic timer of period 0 fires at every advance and asks for no stop.
  std::optional<uint64_t> NextStop(uint64_t now_ns) const;

  // Takes the oldest queued notify of the highest TPL above floor; false when there is none.
  bool TakeNotify(EFI_TPL floor, DueNotify* due);
  // Whether a notify of a TPL above floor is queued.
  bool HasNotifyAbove(EFI_TPL floor) const;

  bool IsEvent(EFI_EVENT event) const { return events_.count(event) != 0; }
  const EventRecord* Find(EFI_EVENT event) const;
  size_t count() const { return events_.size(); }

private:
  void SignalOne(EventRecord& record);
  void Queue(EventRecord& record);

  std::map<EFI_EVENT, std::unique_ptr<EventRecord>> events_;
  std::map<EFI_TPL, std::deque<EFI_EVENT>> queue_; // pending notifies, FIFO per TPL
};

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b);

} // namespace sim
