// The event rules of the boot services. A notify-signal event that is signalled is queued at its
// notify TPL and stays signalled until its notify function has been taken to run, so signalling it
// twice before then runs the function once. Wait events queue their notify when checked
// unsignalled.
#include "sim/firmware/event_model.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

// The exit and address-change types are whole values (they carry low bits of their own); every
// other type is a combination of the four type bits, with at most one kind of notify.
bool ValidType(uint32_t type) {
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    return true;
  }
  if ((type & ~kTypeBits) != 0) {
    return false;
  }
  return (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

} // namespace

bool GuidEquals(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, 16) == 0;
}

EFI_STATUS EventModel::Create(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                              void* context, const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr || !ValidType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  bool notifies = (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  // A notify at TPL_APPLICATION could never run: the TPL is never below it.
  if (notifies &&
      (notify == nullptr || notify_tpl <= TPL_APPLICATION || notify_tpl > TPL_HIGH_LEVEL)) {
    return EFI_INVALID_PARAMETER;
  }
  auto record = std::make_unique<EventRecord>();
  record->type = type;
  record->notify_tpl = notify_tpl;
  record->notify = notifies ? notify : nullptr;
  record->context = context;
  if (group != nullptr) {
    record->group = *group;
  }
  EFI_EVENT handle = record.get();
  events_[handle] = std::move(record);
  *event = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EventModel::Close(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (it->second->queued) {
    std::erase(queue_[it->second->notify_tpl], event);
  }
  events_.erase(it);
  return EFI_SUCCESS;
}

void EventModel::Queue(EventRecord& record) {
  if (!record.queued) {
    record.queued = true;
    queue_[record.notify_tpl].push_back(&record);
  }
}

void EventModel::SignalOne(EventRecord& record) {
  if (record.signaled) {
    return;
  }
  record.signaled = true;
  if ((record.type & EVT_NOTIFY_SIGNAL) != 0) {
    Queue(record);
  }
}

EFI_STATUS EventModel::Signal(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (it->second->group) {
    SignalGroup(*it->second->group);
  } else {
    SignalOne(*it->second);
  }
  return EFI_SUCCESS;
}

void EventModel::SignalGroup(const EFI_GUID& group) {
  for (auto& [handle, record] : events_) {
    if (record->group && GuidEquals(*record->group, group)) {
      SignalOne(*record);
    }
  }
}

EFI_STATUS EventModel::Check(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end() || (it->second->type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  EventRecord& record = *it->second;
  if (!record.signaled && (record.type & EVT_NOTIFY_WAIT) != 0) {
    Queue(record); // its notify function may signal it; the caller dispatches and looks again
    return EFI_NOT_READY;
  }
  return ConsumeSignal(event);
}

EFI_STATUS EventModel::ConsumeSignal(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!it->second->signaled) {
    return EFI_NOT_READY;
  }
  it->second->signaled = false;
  return EFI_SUCCESS;
}

EFI_STATUS EventModel::SetTimer(EFI_EVENT event, EFI_TIMER_DELAY kind, uint64_t trigger_100ns,
                                uint64_t now_ns) {
  auto it = events_.find(event);
  if (it == events_.end() || (it->second->type & EVT_TIMER) == 0 || kind > TimerRelative) {
    return EFI_INVALID_PARAMETER;
  }
  EventRecord& record = *it->second;
  record.timer_armed = kind != TimerCancel;
  if (!record.timer_armed) {
    return EFI_SUCCESS;
  }
  // A zero trigger time means "at the next tick": the next advance of the clock.
  uint64_t delay_ns = trigger_100ns * 100;
  record.deadline_ns = now_ns + delay_ns;
  record.periodic = kind == TimerPeriodic;
  record.period_ns = delay_ns;
  return EFI_SUCCESS;
}

void EventModel::FireTimers(uint64_t now_ns) {
  for (auto& [handle, record] : events_) {
    if (!record->timer_armed || record->deadline_ns > now_ns) {
      continue;
    }
    if (!record->periodic) {
      record->timer_armed = false;
    } else if (record->period_ns == 0) {
      record->deadline_ns = now_ns + 1; // a zero period fires at every advance
    } else {
      // One signal however many periods passed while the interrupt was held off (the clock
      // stops at each deadline otherwise); the next deadline keeps the period's phase.
      uint64_t periods = (now_ns - record->deadline_ns) / record->period_ns + 1;
      record->deadline_ns += periods * record->period_ns;
    }
    SignalOne(*record);
  }
}

std::optional<uint64_t> EventModel::NextDeadline() const {
  std::optional<uint64_t> next;
  for (const auto& [handle, record] : events_) {
    if (record->timer_armed && (!next || record->deadline_ns < *next)) {
      next = record->deadline_ns;
    }
  }
  return next;
}

std::optional<uint64_t> EventModel::NextStop(uint64_t now_ns) const {
  std::optional<uint64_t> next;
  for (const auto& [handle, record] : events_) {
    const bool every_advance = record->periodic && record->period_ns == 0;
    if (record->timer_armed && !every_advance && record->deadline_ns > now_ns &&
        (!next || record->deadline_ns < *next)) {
      next = record->deadline_ns;
    }
  }
  return next;
}

bool EventModel::TakeNotify(EFI_TPL floor, DueNotify* due) {
  for (auto level = queue_.rbegin(); level != queue_.rend(); ++level) {
    if (level->first <= floor) {
      break;
    }
    if (level->second.empty()) {
      continue;
    }
    EFI_EVENT event = level->second.front();
    level->second.pop_front();
    EventRecord& record = *events_.at(event);
    record.queued = false;
    if ((record.type & EVT_NOTIFY_SIGNAL) != 0) {
      record.signaled = false;
    }
    *due = {event, record.notify, record.context, record.notify_tpl};
    return true;
  }
  return false;
}

bool EventModel::HasNotifyAbove(EFI_TPL floor) const {
  for (auto level = queue_.upper_bound(floor); level != queue_.end(); ++level) {
    if (!level->second.empty()) {
      return true;
    }
  }
  return false;
}

const EventRecord* EventModel::Find(EFI_EVENT event) const {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : it->second.get();
}

} // namespace sim
