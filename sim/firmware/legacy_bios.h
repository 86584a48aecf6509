// Legacy BIOS support as a compatibility support module leaves it: the legacy BIOS protocol (of
// which only CopyLegacyRegion is modelled), the BIOS data area's word at 0x40E naming the extended
// BIOS data area, that area's first byte (its size in KiB), and the area reserved in the memory
// map.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/uefi/protocols/legacy_bios.h"
#include "sim/firmware/firmware.h"
#include "sim/machine/ram_device.h"

namespace sim {

// The BIOS data area as the legacy BIOS keeps it: the word at 0x40E is the segment of the
// extended BIOS data area, the word at 0x413 the KiB of base memory a real-mode program may use.
constexpr uint64_t kBdaEbdaSegmentAddress = 0x40E;
constexpr uint64_t kBdaBaseMemoryKibAddress = 0x413;

// The region CopyLegacyRegion may write: the option-ROM and system BIOS shadow, 0xC0000-0xFFFFF.
constexpr uint64_t kLegacyRegionBase = 0xC0000;
constexpr uint64_t kLegacyRegionEnd = 0x100000;

struct LegacyCopyCall {
  uint64_t size;
  uint64_t destination;
  uint64_t source;
  EFI_STATUS status;
};

class LegacyBiosModel {
public:
  // With legacy support: maps the memory below kPhysicalBase (where the BIOS data area lies),
  // writes the word and the size byte, and reserves the extended BIOS data area's pages.
  LegacyBiosModel(Firmware& firmware, const LegacyBiosConfig& config);
  ~LegacyBiosModel();
  LegacyBiosModel(const LegacyBiosModel&) = delete;
  LegacyBiosModel& operator=(const LegacyBiosModel&) = delete;

  EFI_LEGACY_BIOS_PROTOCOL protocol{};
  bool present() const { return config_.present; }
  const LegacyBiosConfig& config() const { return config_; }
  uint64_t ebda_base() const { return uint64_t(config_.ebda_segment) * 16; }
  uint64_t ebda_end() const { return ebda_base() + uint64_t(config_.ebda_kib) * 1024; }
  uint16_t base_memory_kib_at_power_on() const {
    return config_.base_memory_kib >= 0 ? uint16_t(config_.base_memory_kib)
                                        : uint16_t(ebda_base() / 1024);
  }
  // The word at 0x413 as memory holds it now.
  uint16_t base_memory_kib() const;

  EFI_STATUS CopyLegacyRegion(UINTN size, VOID* destination, VOID* source);
  const std::vector<LegacyCopyCall>& copies() const { return copies_; }

private:
  Firmware& firmware_;
  LegacyBiosConfig config_;
  std::unique_ptr<RamDevice> low_memory_;
  std::vector<LegacyCopyCall> copies_;
};

} // namespace sim
