// The report's processor and microcode sections: the patches the driver collected, and each
// described processor as FillProcessorIdentification sees it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/scenario/session.h"

namespace sim {

// MicrocodePatchList decoded: address, signature, revision, platform flags and size per patch.
nlohmann::json MicrocodePatchesJson();

// The microcode error codes the driver sent, with the revision of their extended data.
nlohmann::json MicrocodeStatusCodesJson(const Firmware& firmware);

// One entry per described processor: after the multiprocessor start-up, each processor's own
// identification record, with its processor number ("processor" is the simulated processor with
// that APIC ID). Without the start-up the report identifies the BSP itself at the end of the boot,
// by running FillProcessorIdentification as processor 0 (which takes 3 ms of virtual time). Empty
// when the entry stopped before it located the platform CPU protocol, which the identification
// needs, or when the BSP has stopped.
nlohmann::json ProcessorsJson(Session& session);

std::string RenderProcessorsText(const nlohmann::json& report);

} // namespace sim
