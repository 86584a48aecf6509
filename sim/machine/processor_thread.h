// The host thread of one application processor: it sits idle until work is handed to it, runs the
// work as that processor, and goes idle again. A processor that stops parks its thread for ever.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "sim/machine/machine.h"

namespace sim {

class ProcessorThread {
public:
  explicit ProcessorThread(Processor& processor);
  // Waits until the processor is idle, then ends the thread; a parked thread is left parked.
  ~ProcessorThread();
  ProcessorThread(const ProcessorThread&) = delete;
  ProcessorThread& operator=(const ProcessorThread&) = delete;

  // False when the processor is parked and will never run the work.
  bool Post(std::function<void()> work);
  // Until everything posted has run, or the processor parked.
  void WaitIdle();
  // True when nothing posted is left to run, or the processor parked.
  bool IsIdle();
  // Called on this thread from inside a work item; tells waiters and never returns.
  [[noreturn]] void Park();
  // The processor thread the caller runs on (null on any other thread), whichever processor it
  // is at the moment: a role exchange changes that, never the thread.
  static ProcessorThread* Calling();

private:
  enum class State { kIdle, kRunning, kParked };

  void Loop();
  bool Idle() const {
    return state_ == State::kParked || (state_ == State::kIdle && queue_.empty());
  }

  Processor& processor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  State state_ = State::kIdle;
  bool exit_requested_ = false;
  std::thread thread_; // last: starts once the members above exist
};

} // namespace sim
