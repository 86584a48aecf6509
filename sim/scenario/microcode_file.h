// Microcode update files named by a scenario (platform.microcode).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The file's bytes. Throws std::runtime_error naming the file when it cannot be read, when it is
// shorter than a patch header, or when it is shorter than the size its header declares (total
// size, or 2048 bytes for a data size of 0): the platform would serve such a patch with bytes
// missing, which no consumer of the patch can tell.
std::vector<uint8_t> ReadMicrocodeFile(const std::string& path);

} // namespace sim
