// The formats of the CPU data hand-off as the SMM side reads them, declared here from the
// published layout and not taken from the driver (nothing from driver/ is included here): the
// buffer's 216-byte header and the SmramCpuNvs variable naming it, and the software SMI that asks
// for the copy. To the SMM side both are outside input: they lie in ordinary memory that any code
// may write at any time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// A GUID in its 16-byte form: 32-bit, two 16-bit and eight 8-bit parts, little-endian.
struct __attribute__((packed)) HandOffGuid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(HandOffGuid) == 16);

inline constexpr HandOffGuid kSmramCpuDataGuid = {
    0x429501D9, 0xE447, 0x40F4, {0x86, 0x7B, 0x75, 0xC9, 0x3A, 0x1D, 0xB5, 0x4E}};
inline constexpr size_t kHandOffRegionCount = 9;

struct __attribute__((packed)) HandOffHeader {
  HandOffGuid Guid;
  uint64_t S3StructureAddress;
  uint8_t S3Structure[78];
  uint16_t Reserved66;
  uint64_t RegionOffset[kHandOffRegionCount]; // from the start of the buffer
  uint32_t RegionSize[kHandOffRegionCount];
  uint32_t ReservedD4;
};
static_assert(sizeof(HandOffHeader) == 216);
static_assert(offsetof(HandOffHeader, S3StructureAddress) == 0x10);
static_assert(offsetof(HandOffHeader, S3Structure) == 0x18);
static_assert(offsetof(HandOffHeader, RegionOffset) == 0x68);
static_assert(offsetof(HandOffHeader, RegionSize) == 0xB0);
static_assert(offsetof(HandOffHeader, ReservedD4) == 0xD4);

// SmramCpuNvs: boot-service access only, 24 bytes.
inline constexpr char kHandOffVariableName[] = "SmramCpuNvs";
inline constexpr uint32_t kHandOffVariableAttributes = 2;
struct __attribute__((packed)) HandOffVariable {
  uint64_t SmramDestination; // page-aligned, inside SMRAM
  uint64_t BufferAddress;
  uint64_t BufferSize; // T
};
static_assert(sizeof(HandOffVariable) == 24);

// Data byte 0x81 in the SMI data port, command byte 0x55.
inline constexpr uint8_t kHandOffSmiData = 0x81;
inline constexpr uint8_t kHandOffSmiCommand = 0x55;

} // namespace sim
