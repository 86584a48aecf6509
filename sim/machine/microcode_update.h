// The processor's side of a microcode update: what makes the write of an update-data address to
// MSR 0x79 fault before any patch is looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sim {

constexpr uint32_t kMicrocodeUpdateTriggerMsr = 0x79;

// The manuals require the update data to start on a 16-byte boundary; the processor refuses a
// trigger write naming any other address with #GP and loads nothing. nullopt when the address is
// aligned.
std::optional<std::string> MicrocodeTriggerRefusal(uint64_t data_address);

} // namespace sim
