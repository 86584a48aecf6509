// Microcode update files named by a scenario (platform.microcode).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

// The file's bytes. Throws std::runtime_error naming the file when it cannot be read, when it is
// shorter than a patch header, or when it is shorter than the size its header declares (total
// size, or 2048 bytes for a data size of 0): the platform would serve such a patch with bytes
// missing, which no consumer of the patch can tell.
std::vector<uint8_t> ReadMicrocodeFile(const std::string& path);

// A scenario file names its microcode files relative to its own folder: prefixes each relative
// path of platform.microcode in document with directory.
void ResolveMicrocodePaths(nlohmann::json& document, const std::string& directory);

} // namespace sim
