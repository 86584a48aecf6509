// Which processor the calling host thread is. Each processor's thread binds itself when it starts;
// the BSP is bound by the Machine on the thread that constructs it.
#pragma once

#include "sim/machine/machine.h"

namespace sim {

void BindCurrentProcessor(Processor* processor); // null unbinds
Processor* CurrentProcessor();

// Blocks the calling thread for ever. It waits on a condition that nobody signals and that lives
// until the process ends, so the thread may outlive the Machine whose processor it was.
[[noreturn]] void ParkThreadForever();

} // namespace sim
