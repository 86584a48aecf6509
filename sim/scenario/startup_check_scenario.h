// machine.startup_check: whether each AP wake-up is also run on an emulated processor and compared
// (sim/machine/startup_check.h), and the bytes of the wake-up buffer that the emulated processor
// alone sees changed.
#pragma once

#include <nlohmann/json.hpp>

#include "sim/machine/startup_check_config.h"

namespace sim {

// The member is a boolean, or an object {"enabled": B, "emulated_buffer_patches": [{"offset": N,
// "value": V}, ...]}; absent, the check is on.
StartupCheckConfig ReadStartupCheck(const nlohmann::json& machine);

} // namespace sim
