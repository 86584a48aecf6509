// Code and data segment descriptors of a GDT, as the processor reads them on a segment load.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint64_t kDescriptorCode = 1ull << 43;
constexpr uint64_t kDescriptorCodeOrData = 1ull << 44;
constexpr uint64_t kDescriptorPresent = 1ull << 47;
constexpr uint64_t kDescriptorLong = 1ull << 53;
constexpr uint64_t kDescriptorDefault32 = 1ull << 54;

// The 8-byte descriptor the selector names, or nullopt when it lies past the GDT's limit or
// outside memory (a load of it would fault).
inline std::optional<uint64_t> GdtDescriptor(const DescriptorRegister& gdtr, uint16_t selector) {
  const DescriptorRegister gdt = gdtr; // packed: read by value
  const uint64_t offset = selector & ~7u;
  if (gdt.Base == 0 || offset + 7 > gdt.Limit || !Machine::IsMemory(gdt.Base + offset, 8)) {
    return std::nullopt;
  }
  uint64_t descriptor;
  std::memcpy(&descriptor, reinterpret_cast<const void*>(gdt.Base + offset), sizeof descriptor);
  return descriptor;
}

} // namespace sim
