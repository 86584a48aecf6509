// Readable names for the numbers a report shows.
#pragma once

#include <cstdint>
#include <string>

#include "driver/uefi/base_types.h"

namespace sim {

std::string StatusName(EFI_STATUS status);     // "EFI_NOT_FOUND", or the number in hex
std::string StatusCodeTypeName(uint32_t type); // "progress", "error (minor)", ...
std::string StatusCodeValueName(uint32_t type, uint32_t value);
std::string Hex(uint64_t value);

} // namespace sim
