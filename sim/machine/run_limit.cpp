// The virtual-time limit of a run. A driver that rightly waits for ever (a procedure that never
// returns, given no time-out) keeps the clock moving on its polls; the run ends when the clock
// reaches the limit, with a line for each processor saying what it was doing.
#include <string>

#include "sim/machine/current_processor.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/machine.h"
#include "sim/machine/processor_thread.h"

namespace sim {
namespace {

std::string Microseconds(uint64_t ns) {
  return std::to_string(ns / 1000) + " us";
}

const char* ApRunStatePhrase(ApRunState state) {
  switch (state) {
  case ApRunState::kReset:
  case ApRunState::kWaitForSipi:
    return "waits for a start-up IPI";
  case ApRunState::kAnswerPending:
    return "has yet to answer a start-up IPI";
  case ApRunState::kStarting:
    return "runs the start-up code";
  case ApRunState::kRunning:
    return "runs a procedure";
  case ApRunState::kHalted:
    break;
  }
  return "halted";
}

// The kind and members of the last event recorded for the processor, if any.
std::string LastEventText(const EventLog& log, int processor) {
  std::optional<MachineEvent> last = log.LastOf(processor);
  if (!last) {
    return "";
  }
  std::string text = "; its last event: " + last->kind;
  if (!last->detail.empty()) {
    text += " " + last->detail.dump();
  }
  text += " at " + Microseconds(last->t_ns);
  if (last->folded != 0) {
    text += " and " + std::to_string(last->folded) + " times more until " +
            Microseconds(last->folded_until_ns);
  }
  return text;
}

} // namespace

void Machine::SetVirtualTimeLimit(uint64_t limit_ns) {
  clock_.SetLimit(limit_ns, [this] {
    if (!limit_reached_.exchange(true)) {
      std::vector<std::string> activity;
      for (size_t k = 0; k < processors_.size(); ++k) {
        activity.push_back("processor " + std::to_string(k) + " " + DescribeActivity(k) +
                           LastEventText(events_, static_cast<int>(k)));
      }
      events_.Record(kNoProcessor, "virtual_time_limit",
                     {{"limit_us", clock_.limit_ns() / 1000}, {"processors", activity}});
      std::lock_guard lock(limit_mutex_);
      activity_at_limit_ = std::move(activity);
    }
    if (ProcessorThread* thread = ProcessorThread::Calling()) {
      thread->Park(); // an AP that moved the clock goes no further
    }
    throw VirtualTimeLimitReached{};
  });
}

std::vector<std::string> Machine::activity_at_limit() const {
  std::lock_guard lock(limit_mutex_);
  return activity_at_limit_;
}

std::string Machine::DescribeActivity(size_t k) {
  Processor& cpu = processor(k);
  std::string role = k == bsp() ? "(the BSP) " : "";
  if (cpu.stopped.load()) {
    return role + "stopped in the exception handler for vector " +
           std::to_string(cpu.stopped_in_vector.load());
  }
  if (OnMainThread(k)) {
    return role + "runs the driver's code on the main thread";
  }
  std::string what = role;
  if (LocalApicDevice* apic = LocalApicDevice::Active()) {
    what += ApRunStatePhrase(apic->run_state(k));
  } else {
    what += ThreadOf(k)->IsIdle() ? "halted" : "runs";
  }
  if (std::optional<uint64_t> wake = pacing_->WakeOf(k)) {
    what += *wake == ApPacing::kNever ? ", asleep until power-off"
                                      : ", asleep until " + Microseconds(*wake);
  } else if (!ThreadOf(k)->IsIdle()) {
    what += ", spinning";
  }
  return what;
}

} // namespace sim
