// The simulator's start-up steps (ap_startup.cpp) against the real start-up code: at each AP
// wake-up the bytes of the wake-up buffer also run on an emulated processor from the same INIT
// state, and the state that processor calls the procedure in (control registers, EFER, GDTR and
// IDTR, selectors, stack pointer, procedure address and flags) must be the simulator's. A wake-up
// that the simulator ends in a halt must end in one there too, and the counting wake-up must write
// the same bytes. Each difference is a hazard that names the register.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/machine/emulated_startup.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/machine.h"

namespace sim {

// One wake-up of processor `cpu`, taken while it is still in its INIT state and before the
// simulator's steps run: the emulated run is made here, when the machine's check is on. At the call
// and after a halt the simulator's state is compared with it.
class StartupComparison {
public:
  StartupComparison(Machine& machine, Processor& cpu, uint64_t buffer, uint32_t eax);
  ~StartupComparison();
  StartupComparison(const StartupComparison&) = delete;
  StartupComparison& operator=(const StartupComparison&) = delete;

  // Just before the simulator calls the procedure, with the outcome so far (its stack slot).
  void AtCall(const ApStartup& so_far);
  // After the simulator's steps, for a wake-up that called nothing.
  void AfterSteps(const ApStartup& outcome);

  // How many wake-ups this process has compared so far, at the call or after a halt.
  static uint64_t Compared();

private:
  void Report(const std::string& difference);

  Machine& machine_;
  Processor& cpu_;
  uint64_t buffer_;
  bool counting_ = false;
  size_t hazards_before_ = 0;
  std::unique_ptr<EmulatedStartup> emulated_; // null when the check is off
};

} // namespace sim
