// The driver's writable globals, as a freshly loaded image has them.
#pragma once

namespace sim {

// Gives the driver's globals their load-time values: the initialised ones (section driver_data) as
// they were at the first call in this process, the zero-initialised ones (driver_bss) zero. Call it
// only while no processor runs driver code.
void LoadDriverGlobals();

} // namespace sim
