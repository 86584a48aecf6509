// The interface records of the protocols the platform installs, and the state behind them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "driver/uefi/protocols/data_hub.h"
#include "driver/uefi/protocols/framework_hii.h"
#include "driver/uefi/protocols/metronome.h"
#include "driver/uefi/protocols/smm_base.h"
#include "driver/uefi/status_code.h"
#include "sim/firmware/firmware.h"

namespace sim {

struct PlatformProtocols {
  EFI_STATUS_CODE_RUNTIME_PROTOCOL status_code{};
  EFI_METRONOME_ARCH_PROTOCOL metronome{};
  EFI_DATA_HUB_PROTOCOL data_hub{};
  EFI_HII_PROTOCOL hii{};
  EFI_SMM_BASE_PROTOCOL smm_base{};
  // The platform CPU protocol's record, exactly as long as its layout, so that a read past it
  // is caught by the address sanitizer.
  std::unique_ptr<uint8_t[]> platform_cpu;

  std::vector<uint64_t> microcode_addresses; // page copies of the patches, in serving order
  size_t next_microcode = 0;
  EFI_HII_HANDLE next_hii_handle = 1;
  bool smm_base_installed = false;
};

// Fill the records; the platform CPU record needs the firmware's memory for the patch copies.
void BuildStatusCodeProtocol(PlatformProtocols& platform);
void BuildFrameworkProtocols(PlatformProtocols& platform, const FirmwareConfig& config);
void BuildHiiProtocol(PlatformProtocols& platform);
void BuildPlatformCpuProtocol(Firmware& firmware, PlatformProtocols& platform);

// Why a setting of `width` bytes cannot be placed at this offset of the platform CPU record (it
// lies past the record's end or on one of its functions), or null when it can.
const char* PlatformCpuSettingProblem(uint64_t offset, uint64_t width);

} // namespace sim
