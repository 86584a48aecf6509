// Keeping the event log.
#include "sim/machine/event_log.h"

#include <algorithm>

#include "sim/machine/machine.h"

namespace sim {

void EventLog::Record(int processor, const std::string& kind, nlohmann::json detail) {
  const uint64_t now = clock_.now_ns();
  std::lock_guard lock(mutex_);
  events_.push_back({now, events_.size(), processor, kind, std::move(detail)});
}

void EventLog::RecordChange(int processor, const std::string& kind, uint64_t key, uint64_t value,
                            nlohmann::json detail) {
  const uint64_t now = clock_.now_ns();
  std::lock_guard lock(mutex_);
  auto [last, first] = last_values_.try_emplace({kind, key}, value);
  if (!first && last->second == value) {
    return;
  }
  detail["from"] = first ? nlohmann::json(nullptr) : nlohmann::json(last->second);
  last->second = value;
  events_.push_back({now, events_.size(), processor, kind, std::move(detail)});
}

// An AP records at the time it reads, and the clock only moves while the APs have settled, so the
// log is nearly in time order already; the stable sort mends what a late recorder left.
std::vector<MachineEvent> EventLog::events() const {
  std::vector<MachineEvent> copy;
  {
    std::lock_guard lock(mutex_);
    copy = events_;
  }
  std::stable_sort(copy.begin(), copy.end(),
                   [](const MachineEvent& a, const MachineEvent& b) { return a.t_ns < b.t_ns; });
  return copy;
}

void LogEvent(const std::string& kind, nlohmann::json detail, int processor) {
  Machine* machine = Machine::Active();
  if (machine == nullptr) {
    return;
  }
  if (processor == kCurrentProcessor) {
    Processor* self = Machine::Current();
    processor = self == nullptr ? kNoProcessor : static_cast<int>(self->index());
  }
  machine->events().Record(processor, kind, std::move(detail));
}

} // namespace sim
