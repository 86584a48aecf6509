// The report's platform_cpu_info section: the driver's copy of PlatformCpuInfo by named field, and
// what the fields that hold a code or a switch mean to the driver.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

// Each named field of the driver's copy, by name: a number, or a list of bytes for the cache
// descriptors (up to the first 0).
nlohmann::json PlatformCpuInfoFieldsJson();

// For the fields of the driver's copy whose number stands for something (the capability switches,
// the threads-per-core code), what that value means to the driver, by field name.
nlohmann::json PlatformCpuInfoMeaningsJson();

// "PlatformCpuInfo from: ..." and one line per field, the meaning beside the raw value.
std::string RenderPlatformCpuInfoText(const nlohmann::json& report);

} // namespace sim
