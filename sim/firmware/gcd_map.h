// The GCD memory-space map: every address below the processor's physical-address limit belongs to
// one descriptor, non-existent where there is neither memory nor a device.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/uefi/dxe_services.h"
#include "sim/firmware/firmware.h"
#include "sim/machine/apic_addresses.h"

namespace sim {

constexpr uint64_t kApicMmioLength = 0x1000;
constexpr uint64_t kMemoryCapabilities =
    EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;

// The end of the highest range the map describes as present (memory or the APIC pages): the
// physical-address width must reach it.
uint64_t GcdPresentTop(const std::vector<MemoryRange>& memory);

class GcdMap {
public:
  GcdMap(const std::vector<MemoryRange>& memory, unsigned physical_address_bits);

  const std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& descriptors() const { return map_; }
  EFI_STATUS GetDescriptor(uint64_t address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) const;

  // Whether attributes may be set on [base, base + length): the range is page-aligned, lies in the
  // map, and every descriptor it touches has the attributes among its capabilities.
  EFI_STATUS CheckAttributes(uint64_t base, uint64_t length, uint64_t attributes) const;
  // Sets them, splitting the descriptors at the range's ends and merging equal neighbours.
  void ApplyAttributes(uint64_t base, uint64_t length, uint64_t attributes);
  // Reports memory the platform keeps (SMRAM) as reserved, with the capabilities of memory, as a
  // DXE core adds a reserved resource of the HOB list.
  void MarkReserved(uint64_t base, uint64_t length);

private:
  void Insert(uint64_t base, uint64_t length, EFI_GCD_MEMORY_TYPE type, uint64_t capabilities);
  void SplitAt(uint64_t address);
  void Merge();

  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> map_; // ascending, without gaps
};

} // namespace sim
