// The regions of the SMRAM hand-off buffer and their layout behind the header.
#pragma once

#include "driver/s3/smram_cpu_data.h"

// One region: Size bytes in the buffer, the first CopySize of them from Source (a null source, or
// the bytes past CopySize, are zeros). The microcode list region is longer than the list copy it
// is taken from once there are more than 21 processors: the rest is zeros, and nothing is read
// past the copy.
struct SmramRegionSource {
  const VOID* Source;
  UINT64 CopySize;
  UINT32 Size;
};

// Sum of the sizes of the patches of the area's microcode list copy, in list order up to the
// first 0.
UINT32 MicrocodePatchesSize(const S3CpuDataArea* Area);
// The nine regions as the area describes them.
VOID DescribeSmramRegions(const S3CpuDataArea* Area, SmramRegionSource* Regions);
// Fills the header's offsets and sizes, region 0 right after the header and each next one right
// after the previous; returns the buffer's whole size T.
UINT64 LayOutSmramCpuData(const SmramRegionSource* Regions, SmramCpuDataHeader* Header);
