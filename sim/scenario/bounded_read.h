// Reading a file that the scenario names, or the scenario itself, up to a bound: a device or an
// endless pipe given in its place would otherwise be read for ever.
#pragma once

#include <cstdint>
#include <istream>
#include <vector>

namespace sim {

// At most `limit` + 1 bytes: enough to tell a file that holds more than `limit` without reading
// all of it.
std::vector<uint8_t> ReadAtMost(std::istream& in, uint64_t limit);

} // namespace sim
