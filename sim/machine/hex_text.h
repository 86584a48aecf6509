// A number as the simulator's messages write it: "0x" and lowercase hex digits.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

std::string HexText(uint64_t value);

} // namespace sim
