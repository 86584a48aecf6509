// The GCD map model: system memory for the firmware's memory ranges (capabilities UC, WC, WT and
// WB, no attribute set), the I/O APIC and local APIC pages as memory-mapped I/O (UC only), and
// non-existent space around them up to the physical-address limit. Attribute changes are the only
// operation: the map is not yet added to, allocated from or removed from.
#include "sim/firmware/gcd_map.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

uint64_t EndOf(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d) {
  return d.BaseAddress + d.Length;
}

// Compares everything except base and length, so neighbours that agree can become one descriptor
// without losing information.
bool SameKind(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& a, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& b) {
  return a.Capabilities == b.Capabilities && a.Attributes == b.Attributes &&
         a.GcdMemoryType == b.GcdMemoryType && a.ImageHandle == b.ImageHandle &&
         a.DeviceHandle == b.DeviceHandle;
}

} // namespace

// The search starts at the end of the local APIC page, 0xFEE01000, so the result is never lower
// than that, even with little or no memory.
uint64_t GcdPresentTop(const std::vector<MemoryRange>& memory) {
  uint64_t top = std::max(kIoApicBase, kLocalApicBase) + kApicMmioLength;
  for (const MemoryRange& range : memory) {
    top = std::max(top, range.base + range.length);
  }
  return top;
}

// The map starts as one non-existent descriptor, which Insert needs because it reads the limit
// from the last entry. Later inserts overwrite earlier ones, so the APIC pages win over a memory
// range that covers them.
GcdMap::GcdMap(const std::vector<MemoryRange>& memory, unsigned physical_address_bits) {
  // Shifting a 64-bit value by 64 is undefined, so such widths take the largest 64-bit value as
  // the limit instead.
  uint64_t limit = physical_address_bits >= 64 ? UINT64_MAX : (1ull << physical_address_bits);
  map_.push_back({0, limit, 0, 0, EfiGcdMemoryTypeNonExistent, nullptr, nullptr});
  for (const MemoryRange& range : memory) {
    Insert(range.base, range.length, EfiGcdMemoryTypeSystemMemory, kMemoryCapabilities);
  }
  Insert(kIoApicBase, kApicMmioLength, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC);
  Insert(kLocalApicBase, kApicMmioLength, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC);
  Merge();
}

void GcdMap::MarkReserved(uint64_t base, uint64_t length) {
  Insert(base, length, EfiGcdMemoryTypeReserved, kMemoryCapabilities);
  Merge();
}

// Overwrites the range whatever it held and clears its attributes. It leaves equal neighbours
// unmerged, so callers finish with Merge.
void GcdMap::Insert(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type,
                    uint64_t capabilities) {
  if (length == 0 || base + length > EndOf(map_.back())) {
    throw std::invalid_argument("a GCD range lies beyond the physical-address limit");
  }
  SplitAt(base);
  SplitAt(base + length);
  for (auto& d : map_) {
    // After the two splits no descriptor straddles either end, so this containment test selects
    // exactly the range.
    if (d.BaseAddress >= base && EndOf(d) <= base + length) {
      d.GcdMemoryType = type;
      d.Capabilities = capabilities;
      d.Attributes = 0;
    }
  }
}

// An address already on a boundary or outside the map changes nothing. Splitting [0, 0x4000) at
// 0x1000 gives [0, 0x1000) and [0x1000, 0x4000).
void GcdMap::SplitAt(uint64_t address) {
  for (size_t i = 0; i < map_.size(); ++i) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d = map_[i];
    if (address > d.BaseAddress && address < EndOf(d)) {
      EFI_GCD_MEMORY_SPACE_DESCRIPTOR upper = d;
      upper.BaseAddress = address;
      // Must come before the lower half is shortened, because EndOf(d) depends on d.Length.
      upper.Length = EndOf(d) - address;
      d.Length = address - d.BaseAddress;
      // The insertion may reallocate the vector and leave d dangling, so d is not used afterwards
      // and the loop ends here.
      map_.insert(map_.begin() + static_cast<long>(i) + 1, upper);
      return;
    }
  }
}

// Adding lengths is enough because the map is ascending and has no gaps: each descriptor begins
// where the previous one ends.
void GcdMap::Merge() {
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> merged;
  for (const auto& d : map_) {
    if (!merged.empty() && SameKind(merged.back(), d)) {
      merged.back().Length += d.Length;
    } else {
      merged.push_back(d);
    }
  }
  map_ = std::move(merged);
}

EFI_STATUS GcdMap::GetDescriptor(uint64_t address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const {
  if (out == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& d : map_) {
    if (address >= d.BaseAddress && address < EndOf(d)) {
      *out = d;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GcdMap::CheckAttributes(uint64_t base, uint64_t length, uint64_t attributes) const {
  // One test covers both values: base 0x1000 with length 0x800 combines to 0x1800, whose low bits
  // 0x800 are refused.
  if (length == 0 || ((base | length) & kPageMask) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t end = base + length;
  // An end below the base means that the 64-bit sum wrapped around.
  if (end < base || end > EndOf(map_.back())) {
    return EFI_UNSUPPORTED;
  }
  for (const auto& d : map_) {
    // Ranges are half-open, so a descriptor that merely borders the range is not tested.
    // Non-existent space has no capabilities and therefore refuses any non-zero attributes.
    if (EndOf(d) > base && d.BaseAddress < end && (attributes & ~d.Capabilities) != 0) {
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

// Expects a range that CheckAttributes has accepted, as it checks nothing itself. The new
// attributes replace the old ones rather than being added to them.
void GcdMap::ApplyAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  SplitAt(base);
  SplitAt(base + length);
  for (auto& d : map_) {
    if (d.BaseAddress >= base && EndOf(d) <= base + length) {
      d.Attributes = attributes;
    }
  }
  Merge();
}

} // namespace sim
