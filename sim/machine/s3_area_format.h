// The S3 CPU data area as the S3 resume path reads it, declared here from the published layout and
// not taken from the driver's headers: the processors' stack check reads where the stack area is
// and how many slots it has from these bytes, as the resume path would, so a driver that lays the
// area out otherwise fails a test. Nothing from driver/ may be included here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/machine/wake_up_buffer_format.h"

namespace sim {

constexpr uint64_t kS3CpuDataAreaSize = 38152;
constexpr uint64_t kS3MpSystemDataSize = 37886;
constexpr uint64_t kS3MicrocodeListEntries = 11;

struct __attribute__((packed)) S3CpuStructureLayout {
  uint8_t ThreadingSetting;
  uint8_t Reserved01;
  uint64_t StartupVector;
  uint64_t GdtrAddress;
  uint64_t IdtrAddress;
  uint64_t TableDirectoryAddress;
  uint64_t StackAreaAddress;
  uint64_t MicrocodeListAddress;
  uint8_t Reserved32[20];
  uint32_t NumberOfCpus;
  uint8_t Reserved4A[32];
};
static_assert(sizeof(S3CpuStructureLayout) == 106);
static_assert(offsetof(S3CpuStructureLayout, StartupVector) == 0x02);
static_assert(offsetof(S3CpuStructureLayout, GdtrAddress) == 0x0A);
static_assert(offsetof(S3CpuStructureLayout, IdtrAddress) == 0x12);
static_assert(offsetof(S3CpuStructureLayout, TableDirectoryAddress) == 0x1A);
static_assert(offsetof(S3CpuStructureLayout, StackAreaAddress) == 0x22);
static_assert(offsetof(S3CpuStructureLayout, MicrocodeListAddress) == 0x2A);
static_assert(offsetof(S3CpuStructureLayout, NumberOfCpus) == 0x46);

// Of MpSystemData only the field the stack check needs is named: MaximumNumberOfCpus at its
// offset 0x34, the number of slots of the stack area.
struct __attribute__((packed)) S3CpuDataAreaLayout {
  uint8_t Reserved[52];
  S3CpuStructureLayout Structure;
  uint8_t MpSystemData00[0x34];
  uint64_t MaximumNumberOfCpus;
  uint8_t MpSystemData3C[kS3MpSystemDataSize - 0x3C];
  TableRegisterImage ApGdtDescriptor;
  TableRegisterImage ApIdtDescriptor;
  uint64_t MicrocodeList[kS3MicrocodeListEntries];
};
static_assert(sizeof(S3CpuDataAreaLayout) == kS3CpuDataAreaSize);
static_assert(offsetof(S3CpuDataAreaLayout, Structure) == 52);
static_assert(offsetof(S3CpuDataAreaLayout, MpSystemData00) == 158);
static_assert(offsetof(S3CpuDataAreaLayout, MaximumNumberOfCpus) == 158 + 0x34);
static_assert(offsetof(S3CpuDataAreaLayout, ApGdtDescriptor) == 38044);
static_assert(offsetof(S3CpuDataAreaLayout, ApIdtDescriptor) == 38054);
static_assert(offsetof(S3CpuDataAreaLayout, MicrocodeList) == 38064);

} // namespace sim
