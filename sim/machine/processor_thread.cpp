/*
 * Runs posted work items one at a time on a host thread bound to a processor. Post queues an item
 * under the mutex, and Loop takes it out and runs it with the mutex released. One condition
 * variable wakes both the loop and the callers waiting for idleness. Parking is final: it drops
 * the queue, makes Post refuse and counts as idle for waiters.
 */
#include "sim/machine/processor_thread.h"

#include "sim/machine/current_processor.h"
#include "sim/machine/host_jitter.h"

namespace sim {
namespace {

thread_local ProcessorThread* calling_thread = nullptr;

} // namespace

ProcessorThread::ProcessorThread(Processor& processor)
    : processor_(processor), thread_([this] { Loop(); }) {}

ProcessorThread::~ProcessorThread() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return Idle(); });
  // A parked thread never comes back from Park, so a join would block for ever; it is detached
  // instead.
  if (state_ == State::kParked) {
    lock.unlock();
    thread_.detach();
    return;
  }
  exit_requested_ = true;
  changed_.notify_all();
  lock.unlock();
  thread_.join();
}

bool ProcessorThread::Post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (state_ == State::kParked) {
    return false;
  }
  queue_.push_back(std::move(work));
  changed_.notify_all();
  return true;
}

void ProcessorThread::WaitIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return Idle(); });
}

bool ProcessorThread::IsIdle() {
  std::lock_guard lock(mutex_);
  return Idle();
}

void ProcessorThread::Park() {
  {
    std::lock_guard lock(mutex_);
    state_ = State::kParked;
    queue_.clear();
    changed_.notify_all();
  }
  // From here on this thread touches nothing of the Machine: it may be destroyed under it.
  ParkThreadForever();
}

ProcessorThread* ProcessorThread::Calling() {
  return calling_thread;
}

void ProcessorThread::Loop() {
  calling_thread = this;
  BindCurrentProcessor(&processor_);
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return exit_requested_ || !queue_.empty(); });
    if (queue_.empty()) {
      break; // exit requested and nothing left to run
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock hold that popped the item, so no waiter can see an empty queue and
    // an idle state before the item has run.
    state_ = State::kRunning;
    HostJitter();
    lock.unlock();
    work();
    lock.lock();
    state_ = State::kIdle;
    changed_.notify_all();
  }
  BindCurrentProcessor(nullptr);
}

} // namespace sim
