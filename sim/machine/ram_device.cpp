/*
 * Serves device reads and writes from a byte vector, with Store and Load as the locked copies
 * beneath them and At as their bounds check.
 */
#include "sim/machine/ram_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

RamDevice::RamDevice(uint64_t base, uint64_t size) : base_(base), bytes_(size, 0) {}

uint8_t* RamDevice::At(uint64_t address, size_t size) {
  // Subtracting instead of adding keeps huge values from wrapping: with base 0 and 0x10000 bytes,
  // 8 bytes at 0xFFFC exceed the 4 left and abort.
  if (address < base_ || address - base_ > bytes_.size() ||
      size > bytes_.size() - (address - base_)) {
    std::fprintf(stderr, "sim: RamDevice access outside [%#llx, +%#zx)\n",
                 static_cast<unsigned long long>(base_), bytes_.size());
    std::abort();
  }
  return bytes_.data() + (address - base_);
}

uint64_t RamDevice::Read(uint64_t address, unsigned size) {
  // Zeroed first so that a narrow read is zero-extended; size must not exceed 8.
  uint64_t value = 0; // little-endian, as the processor reads memory
  Load(address, &value, size);
  return value;
}

void RamDevice::Write(uint64_t address, unsigned size, uint64_t value) {
  Store(address, &value, size);
}

void RamDevice::Store(uint64_t address, const void* data, size_t size) {
  std::lock_guard lock(mutex_);
  std::memcpy(At(address, size), data, size);
}

void RamDevice::Load(uint64_t address, void* data, size_t size) {
  std::lock_guard lock(mutex_);
  std::memcpy(data, At(address, size), size);
}

} // namespace sim
