// A RAM-backed device model, for fixed physical addresses that lie below the simulated memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// Plain memory behind an MMIO range, for fixed low addresses below kPhysicalBase (the BIOS data
// area at 0x400 and its word at 0x40E): map it at [0, 0x10000) and fill it through Store / Load.
class RamDevice : public MmioDevice {
public:
  RamDevice(uint64_t base, uint64_t size);
  uint64_t Read(uint64_t address, unsigned size) override;
  void Write(uint64_t address, unsigned size, uint64_t value) override;
  void Store(uint64_t address, const void* data, size_t size);
  void Load(uint64_t address, void* data, size_t size);

private:
  uint8_t* At(uint64_t address, size_t size);

  uint64_t base_;
  std::vector<uint8_t> bytes_;
  std::mutex mutex_;
};

} // namespace sim
