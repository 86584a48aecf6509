// Keeping the event log.
#include "sim/machine/event_log.h"

#include <algorithm>
#include <tuple>

#include "sim/machine/machine.h"
#include "sim/machine/host_jitter.h"

namespace sim {

void EventLog::Record(int processor, const std::string& kind, nlohmann::json detail) {
  HostJitter();
  const uint64_t now = clock_.now_ns();
  std::lock_guard lock(mutex_);
  Append({now, events_.size(), processor, kind, std::move(detail)});
}

void EventLog::Append(MachineEvent event) {
  auto last = repeats_.find(event.processor);
  if (last != repeats_.end()) {
    MachineEvent& previous = events_[last->second.index];
    if (previous.kind == event.kind && previous.detail == event.detail) {
      if (++last->second.count > kKeptRepeats) {
        previous.folded++;
        previous.folded_until_ns = event.t_ns;
        return;
      }
    } else {
      last->second.count = 1;
    }
  }
  const uint64_t count = last == repeats_.end() ? 1 : last->second.count;
  repeats_[event.processor] = {events_.size(), count};
  events_.push_back(std::move(event));
}

void EventLog::RecordChange(int processor, const std::string& kind, uint64_t key, uint64_t value,
                            nlohmann::json detail) {
  HostJitter();
  const uint64_t now = clock_.now_ns();
  std::lock_guard lock(mutex_);
  auto [last, first] = last_values_.try_emplace({kind, key}, value);
  if (!first && last->second == value) {
    return;
  }
  detail["from"] = first ? nlohmann::json(nullptr) : nlohmann::json(last->second);
  last->second = value;
  Append({now, events_.size(), processor, kind, std::move(detail)});
}

// An AP records at the time it reads, and the clock only moves while the APs have settled, so the
// log is nearly in time order already. Within one instant the processors' threads record in the
// order the host runs them: there the events go by processor (the machine's own first), each
// processor's in the order it recorded them, so that two runs give one log.
std::vector<MachineEvent> EventLog::events() const {
  std::vector<MachineEvent> copy;
  {
    std::lock_guard lock(mutex_);
    copy = events_;
  }
  std::sort(copy.begin(), copy.end(), [](const MachineEvent& a, const MachineEvent& b) {
    return std::tie(a.t_ns, a.processor, a.sequence) < std::tie(b.t_ns, b.processor, b.sequence);
  });
  return copy;
}

std::optional<MachineEvent> EventLog::LastOf(int processor) const {
  std::lock_guard lock(mutex_);
  for (auto event = events_.rbegin(); event != events_.rend(); ++event) {
    if (event->processor == processor) {
      return *event;
    }
  }
  return std::nullopt;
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
