// Building PlatformCpuInfo bytes from a scenario's named fields.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace sim {

// {"size": N, "fields": {...}, "bytes": "hex"}: N bytes (272 unless given), the named fields at
// their offsets, then any raw hex bytes laid over the start.
std::vector<uint8_t> BuildPlatformCpuInfoBytes(const nlohmann::json& info);

struct PlatformCpuInfoField {
  const char* name;
  size_t offset;
  size_t width; // bytes; the cache descriptors are a list of 72 single bytes
};
const std::vector<PlatformCpuInfoField>& PlatformCpuInfoFields();

} // namespace sim
