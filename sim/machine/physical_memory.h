// The host range that is the simulated physical memory.
#pragma once

namespace sim {

// Reserves [kPhysicalBase, kPhysicalLimit) at those host addresses the first time it is called in a
// process and zeroes the whole range on every call, as memory reads after a power-on. Aborts when
// the range cannot be had.
void PowerOnPhysicalMemory();

} // namespace sim
