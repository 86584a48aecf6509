// A processor's CPUID leaves from the raw dump that `cpuid -r` (Debian's cpuid package) prints, so
// that a scenario can simulate the processor of a real board:
//   CPU 0:
//      0x00000001 0x00: eax=0x000906ea ebx=0x00100800 ecx=0x7ffafbff edx=0xbfebfbff
// The first processor's block is taken (`cpuid -r -1` prints one block, headed "CPU:").
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace sim {

// (leaf << 32 | sub-leaf) → EAX, EBX, ECX, EDX.
using CpuidLeaves = std::map<uint64_t, std::array<uint32_t, 4>>;

// The leaves of the dump's first processor; a ScenarioError naming `where`, the file and the line
// for a file that cannot be read or a line that is not one of a raw dump.
CpuidLeaves ReadCpuidDump(const std::string& path, const std::string& where);

// Makes each relative cpuid_dump path of the document's profiles relative to `directory`, the
// scenario file's folder.
void ResolveCpuidDumpPaths(nlohmann::json& document, const std::string& directory);

} // namespace sim
