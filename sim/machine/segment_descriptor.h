// Code and data segment descriptors of a GDT, as the processor reads them on a segment load.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "driver/arch/descriptor_tables.h"
#include "sim/machine/machine.h"

namespace sim {

constexpr uint64_t kDescriptorCode = 1ull << 43;
constexpr uint64_t kDescriptorCodeOrData = 1ull << 44;
constexpr uint64_t kDescriptorPresent = 1ull << 47;
constexpr uint64_t kDescriptorLong = 1ull << 53;
constexpr uint64_t kDescriptorDefault32 = 1ull << 54;

// True when [address, address + 8) lies in simulated memory or in the driver's own GDT, which the
// host build keeps in the image's data rather than in simulated memory.
inline bool DescriptorReadable(uint64_t address) {
  const uint64_t driver_gdt = reinterpret_cast<uint64_t>(Gdt);
  return Machine::IsMemory(address, 8) ||
         (address >= driver_gdt && address + 8 <= driver_gdt + sizeof Gdt);
}

// The 8-byte descriptor the selector names, or nullopt when it lies past the GDT's limit or
// outside memory (a load of it would fault).
inline std::optional<uint64_t> GdtDescriptor(const DescriptorRegister& gdtr, uint16_t selector) {
  const DescriptorRegister gdt = gdtr; // packed: read by value
  const uint64_t offset = selector & ~7u;
  if (gdt.Base == 0 || offset + 7 > gdt.Limit || !DescriptorReadable(gdt.Base + offset)) {
    return std::nullopt;
  }
  uint64_t descriptor;
  std::memcpy(&descriptor, reinterpret_cast<const void*>(gdt.Base + offset), sizeof descriptor);
  return descriptor;
}

} // namespace sim
