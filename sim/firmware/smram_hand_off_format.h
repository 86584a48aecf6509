// The formats of the CPU data hand-off as the SMM side reads them, declared here from the
// published layout and not taken from the driver: the buffer's 216-byte header and the
// SmramCpuNvs variable naming it, and the software SMI that asks for the copy. To the SMM side
// both are outside input: they lie in ordinary memory that any code may write at any time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/uefi/base_types.h"

namespace sim {

inline constexpr EFI_GUID kSmramCpuDataGuid = {
    0x429501D9, 0xE447, 0x40F4, {0x86, 0x7B, 0x75, 0xC9, 0x3A, 0x1D, 0xB5, 0x4E}};
inline constexpr size_t kHandOffRegionCount = 9;

struct __attribute__((packed)) HandOffHeader {
  EFI_GUID guid;
  uint64_t s3_structure_address;
  uint8_t s3_structure[78];
  uint16_t reserved_66;
  uint64_t region_offset[kHandOffRegionCount]; // from the start of the buffer
  uint32_t region_size[kHandOffRegionCount];
  uint32_t reserved_d4;
};
static_assert(sizeof(HandOffHeader) == 216);
static_assert(offsetof(HandOffHeader, s3_structure_address) == 0x10);
static_assert(offsetof(HandOffHeader, s3_structure) == 0x18);
static_assert(offsetof(HandOffHeader, region_offset) == 0x68);
static_assert(offsetof(HandOffHeader, region_size) == 0xB0);
static_assert(offsetof(HandOffHeader, reserved_d4) == 0xD4);

// SmramCpuNvs: boot-service access only, 24 bytes.
inline constexpr char kHandOffVariableName[] = "SmramCpuNvs";
inline constexpr uint32_t kHandOffVariableAttributes = 2;
struct __attribute__((packed)) HandOffVariable {
  uint64_t destination; // page-aligned, inside SMRAM
  uint64_t buffer;
  uint64_t size; // T
};
static_assert(sizeof(HandOffVariable) == 24);

// Data byte 0x81 in the SMI data port, command byte 0x55.
inline constexpr uint8_t kHandOffSmiData = 0x81;
inline constexpr uint8_t kHandOffSmiCommand = 0x55;

} // namespace sim
