#include "sim/machine/current_processor.h"

#include <condition_variable>
#include <mutex>

namespace sim {
namespace {

thread_local Processor* current_processor = nullptr;

struct ParkingLot {
  std::mutex mutex;
  std::condition_variable never_signalled;
};

} // namespace

void BindCurrentProcessor(Processor* processor) {
  current_processor = processor;
}

Processor* CurrentProcessor() {
  return current_processor;
}

void ParkThreadForever() {
  // Deliberately never freed: destroying a condition variable that threads still wait on is
  // undefined, and parked threads wait on it until the process exits.
  static ParkingLot* lot = new ParkingLot;
  std::unique_lock lock(lot->mutex);
  for (;;) {
    lot->never_signalled.wait(lock);
  }
}

} // namespace sim
