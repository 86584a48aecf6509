// The legacy BIOS model. The BIOS data area lies below the simulated memory, so it is a RAM device
// mapped over [0, kPhysicalBase); the extended BIOS data area may lie there or in memory, and its
// pages in the RAM ranges are reserved as a CSM reserves them. The word and the size byte are
// whatever the scenario gives, valid or not: they are what memory holds.
#include "sim/firmware/legacy_bios.h"

#include <cstring>

#include "driver/uefi/guids.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

EFIAPI EFI_STATUS CopyLegacyRegionService(EFI_LEGACY_BIOS_PROTOCOL* This, UINTN LegacyMemorySize,
                                          VOID* LegacyMemoryAddress,
                                          VOID* LegacyMemorySourceAddress) {
  return Serviced([&](Firmware& firmware) {
    if (This != &firmware.legacy_bios().protocol) {
      return EFI_INVALID_PARAMETER;
    }
    return firmware.legacy_bios().CopyLegacyRegion(LegacyMemorySize, LegacyMemoryAddress,
                                                   LegacyMemorySourceAddress);
  });
}

void ReserveEbda(Firmware& firmware, uint64_t base, uint64_t end) {
  const uint64_t first = std::max(base, kPhysicalBase) & ~uint64_t(EFI_PAGE_SIZE - 1);
  const uint64_t last = (end + EFI_PAGE_SIZE - 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
  if (end <= kPhysicalBase || last <= first) {
    return;
  }
  const uint64_t pages = (last - first) / EFI_PAGE_SIZE;
  if (firmware.memory().ReserveFirmwareRange(first, pages) != 0) {
    firmware.reserved_ranges.push_back(
        {first, last - first, EfiReservedMemoryType, "extended BIOS data area"});
  }
}

} // namespace

LegacyBiosModel::LegacyBiosModel(Firmware& firmware, const LegacyBiosConfig& config)
    : firmware_(firmware), config_(config) {
  FillUnmodelled(protocol);
  protocol.CopyLegacyRegion = CopyLegacyRegionService;
  if (!config.present) {
    return;
  }
  low_memory_ = std::make_unique<RamDevice>(0, kPhysicalBase);
  firmware.machine().MapMmio(0, kPhysicalBase, low_memory_.get());
  firmware.machine().MmioWrite(kBdaEbdaSegmentAddress, 2, config.ebda_segment);
  firmware.machine().MmioWrite(ebda_base(), 1, config.ebda_kib);
  firmware.machine().MmioWrite(kBdaBaseMemoryKibAddress, 2, base_memory_kib_at_power_on());
  ReserveEbda(firmware, ebda_base(), ebda_end());
}

LegacyBiosModel::~LegacyBiosModel() {
  if (low_memory_ != nullptr) {
    firmware_.machine().UnmapMmio(0);
  }
}

uint16_t LegacyBiosModel::base_memory_kib() const {
  return present() ? uint16_t(firmware_.machine().MmioRead(kBdaBaseMemoryKibAddress, 2)) : 0;
}

// The destination must lie wholly in the legacy region; the interface answers EFI_ACCESS_DENIED
// for any other.
EFI_STATUS LegacyBiosModel::CopyLegacyRegion(UINTN size, VOID* destination, VOID* source) {
  const uint64_t to = reinterpret_cast<uint64_t>(destination);
  EFI_STATUS status = EFI_SUCCESS;
  if (to < kLegacyRegionBase || to > kLegacyRegionEnd || size > kLegacyRegionEnd - to) {
    status = EFI_ACCESS_DENIED;
  } else if (source == nullptr && size != 0) {
    status = EFI_INVALID_PARAMETER;
  } else if (size != 0) {
    std::memmove(destination, source, size);
  }
  copies_.push_back({size, to, reinterpret_cast<uint64_t>(source), status});
  return status;
}

} // namespace sim
