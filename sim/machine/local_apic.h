// The local APICs as the processors see them in xAPIC mode: one memory-mapped page at the default
// APIC base, answered for whichever processor makes the access. So far it answers the APIC ID and
// version registers; the other registers read 0 and ignore writes.
#pragma once

#include <cstdint>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint64_t kLocalApicBase = 0xFEE00000;
constexpr uint64_t kLocalApicSize = 0x1000;
// Version 0x14 with six LVT entries (bits 23-16 hold the highest entry's index).
constexpr uint32_t kLocalApicVersion = 0x00050014;

class LocalApicDevice : public MmioDevice {
public:
  explicit LocalApicDevice(Machine& machine) : machine_(machine) {}
  uint64_t Read(uint64_t address, unsigned size) override;
  void Write(uint64_t address, unsigned size, uint64_t value) override;

private:
  Machine& machine_;
};

} // namespace sim
