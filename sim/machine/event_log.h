// The machine's event log: what happened, on which processor, at which virtual time. Every part of
// the simulator that observes the driver (IPIs, the start-up code, lock words, interrupts, the
// firmware's services, the scenario's actions) adds to it. Recording reads the clock and never
// moves it, so a boot's virtual-time results are the same with or without anyone reading the log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class VirtualClock;

// No processor: the event belongs to the machine or the scenario.
constexpr int kNoProcessor = -1;
// The processor the recording thread is (kNoProcessor when it is none).
constexpr int kCurrentProcessor = -2;

struct MachineEvent {
  uint64_t t_ns;
  uint64_t sequence; // the order in which events were recorded
  int processor;     // index, or kNoProcessor
  std::string kind;
  nlohmann::json detail; // an object: the kind's own members
  // Identical events of the same processor that came right after this one and were counted
  // instead of kept (see EventLog::kKeptRepeats), and the time of the last of them.
  uint64_t folded = 0;
  uint64_t folded_until_ns = 0;
};

class EventLog {
public:
  // A processor that records the same event over and over (a poll that never ends) keeps this
  // many of them; the ones after are counted on the last one kept, so a long run's log stays
  // small.
  static constexpr uint64_t kKeptRepeats = 1000;

  explicit EventLog(const VirtualClock& clock) : clock_(clock) {}

  void Record(int processor, const std::string& kind,
              nlohmann::json detail = nlohmann::json::object());
  // In time order; events of the same instant in the order they were recorded.
  std::vector<MachineEvent> events() const;

  // The event recorded last for the processor, if any.
  std::optional<MachineEvent> LastOf(int processor) const;

  // Records the event only when `value` differs from the one last recorded under the same kind
  // and key (the first value counts as a change): for watched fields sampled more often than
  // they change. The detail receives "from" (null the first time).
  void RecordChange(int processor, const std::string& kind, uint64_t key, uint64_t value,
                    nlohmann::json detail);

private:
  // With mutex_ held: appends the event, or counts it on the processor's last one.
  void Append(MachineEvent event);

  // The processor's last event kept, and how many identical ones in a row it stands for.
  struct Repeats {
    size_t index;
    uint64_t count;
  };

  const VirtualClock& clock_;
  mutable std::mutex mutex_;
  std::vector<MachineEvent> events_;
  std::map<int, Repeats> repeats_;
  std::map<std::pair<std::string, uint64_t>, uint64_t> last_values_;
};

// Records on the powered-on machine's log; nothing when no machine is on. kCurrentProcessor names
// the processor the calling thread is.
void LogEvent(const std::string& kind, nlohmann::json detail = nlohmann::json::object(),
              int processor = kCurrentProcessor);

} // namespace sim
