/*
 * Reads a stream in chunks of up to 64 KiB, stopping at its end or one byte past the limit.
 */
#include "sim/scenario/bounded_read.h"

#include <algorithm>

namespace sim {

std::vector<uint8_t> ReadAtMost(std::istream& in, uint64_t limit) {
  std::vector<uint8_t> bytes;
  char chunk[65536];
  while (in && bytes.size() <= limit) {
    uint64_t room = limit + 1 - bytes.size();
    in.read(chunk, std::streamsize(std::min<uint64_t>(sizeof chunk, room)));
    // The last read may fall short, so only the bytes it delivered are kept.
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  return bytes;
}

} // namespace sim
