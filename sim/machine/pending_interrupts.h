// Maskable interrupts that wait for a processor's interrupt flag, as requests held in its local
// APIC wait: an external vector raised by a scenario, or the firmware's timer tick. Each is taken
// on the processor's own thread once the flag is set (after STI, or an IRETQ that sets it), the
// highest priority first; a request already pending is not held twice, as an APIC holds one bit per
// vector.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

class Processor;

struct MaskableInterrupt {
  std::string name;           // "vector 0x40", "timer tick": one pending request per name
  uint8_t priority;           // the vector, or the vector the source stands for
  std::function<void()> take; // runs on the processor's thread with the flag set
  // A fixed interrupt message held in the local APIC's request register: while the APIC is
  // software-disabled (bit 8 of its spurious-vector register clear) the processor does not take it.
  bool needs_software_enabled_apic = false;
};

class PendingInterrupts {
public:
  // False when a request of that name is pending already (the two are one).
  bool Request(MaskableInterrupt interrupt);
  // Takes the pending request of highest priority (the earliest of equals) among those the
  // processor can take now; false when none. With apic_enabled false, requests that need a
  // software-enabled APIC stay pending.
  bool TakeNext(MaskableInterrupt* interrupt, bool apic_enabled = true);
  std::vector<std::string> Names() const; // in the order they would be taken
  void Remove(const std::string& name);   // a source that goes away takes its request with it
  void Clear();

private:
  mutable std::mutex mutex_;
  std::vector<MaskableInterrupt> pending_;
};

// Takes what is pending on cpu while its interrupt flag is set. Only on cpu's own thread: on any
// other thread it does nothing, and the requests wait for cpu.
void TakePendingInterrupts(Processor& cpu);

} // namespace sim
