// Whether each AP wake-up also runs the real start-up code on an emulated processor and compares
// the state it calls the procedure in with the simulator's (startup_check.h), and the faults a
// scenario may put into the emulated processor's copy of the wake-up buffer to see the comparison
// catch a start-up code that disagrees with the simulator.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// One byte of the wake-up buffer, at this offset from its start, as the emulated processor alone
// sees it; the simulated buffer keeps its own byte.
struct EmulatedBufferPatch {
  uint16_t offset;
  uint8_t value;
};

struct StartupCheckConfig {
  bool enabled = true;
  std::vector<EmulatedBufferPatch> emulated_buffer_patches;
};

} // namespace sim
