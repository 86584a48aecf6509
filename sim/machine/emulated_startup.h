// The real start-up code run on an emulated processor (unicorn) from a processor's INIT state up to
// the call of its procedure: what the state is there, or how the run ended instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint64_t kReturnAddressSize = 8;

// The state of a processor entering its procedure, as the start-up code's call leaves it.
struct ProcedureEntryState {
  uint64_t cr0 = 0, cr3 = 0, cr4 = 0, efer = 0;
  DescriptorRegister gdtr{}, idtr{};
  uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
  uint64_t rsp = 0, rip = 0; // RSP with the return address pushed
  bool interrupt_flag = false, direction_flag = false;
  uint64_t return_address = 0;
};

struct EmulatedStartup {
  std::optional<ProcedureEntryState> call; // reached the procedure call
  std::string stopped;                     // otherwise how it ended
  bool halted = false;                     // ... at a HLT, without an exception
  std::vector<uint8_t> buffer_after;       // the emulated copy of the buffer page at the end
};

// Runs the bytes of the wake-up buffer from the state `cpu` is in now (its INIT state: CR0, CR4,
// GDTR, IDTR, selectors and interrupt flag; CS from the buffer's page, EAX given), CPUID answering
// as `cpu` does. Pages come from simulated memory as the code touches them, the buffer's with the
// patches; nothing is written back.
EmulatedStartup EmulateStartupCode(const Processor& cpu, uint64_t buffer, uint32_t eax,
                                   const std::vector<EmulatedBufferPatch>& patches);

} // namespace sim
