// Microcode update files named by a scenario (platform.microcode).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

// No update file is this large: real patches are a few hundred KiB, and the limit leaves room for
// patches larger than the driver takes. The files of one scenario together hold at most
// kLargestMicrocodeTotal bytes.
constexpr uint64_t kLargestMicrocodeFile = 16ull << 20;
constexpr uint64_t kLargestMicrocodeTotal = 64ull << 20;

// The file's bytes. Throws ScenarioError naming `where` when the path is not a regular file (a
// device or a pipe would be read without end), when it holds more than kLargestMicrocodeFile or
// `budget` bytes (refused without being read whole), when it is shorter than a patch header, or
// when it is shorter than the size its header declares (total size, or 2048 bytes for a data size
// of 0): the platform would serve such a patch with bytes missing, which no consumer of the patch
// can tell.
std::vector<uint8_t> ReadMicrocodeFile(const std::string& path, const std::string& where,
                                       uint64_t budget = kLargestMicrocodeTotal);

// A scenario file names its microcode files relative to its own folder: prefixes each relative
// path of platform.microcode in document with directory.
void ResolveMicrocodePaths(nlohmann::json& document, const std::string& directory);

} // namespace sim
