// What an application processor does after a start-up IPI: what the driver's start-up code in the
// page vector × 4096 would do, with the checks of everything that code depends on. Runs on the
// AP's own thread.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/machine/local_apic.h"

namespace sim {

// The processor starts in the state INIT or power-on left it, with Eax (the self-test result, or
// 0) as the start-up code finds it. SenderCr3 is the sender's CR3, which the buffer's ApCr3 must
// carry. BeforeCall runs just before the procedure is called (the AP then runs driver code).
ApStartup ExecuteStartupCode(Machine& machine, Processor& cpu, uint64_t buffer, uint32_t eax,
                             uint64_t sender_cr3, const std::function<void()>& before_call);

} // namespace sim
