// The CPUID leaves the driver reads.
#pragma once

#include "driver/uefi/base_types.h"

// Names the EAX input values that select which processor facts a CPUID query returns.
constexpr UINT32 CpuidVendor = 0;
constexpr UINT32 CpuidFeatures = 1;
constexpr UINT32 CpuidCacheDescriptors = 2;
constexpr UINT32 CpuidCacheParameters = 4;
constexpr UINT32 CpuidTopology = 0xB;
constexpr UINT32 CpuidHighestExtended = 0x80000000;
constexpr UINT32 CpuidBrandFirst = 0x80000002;
// Three leaves of 16 register bytes each give the 48 characters of BrandStringLength.
constexpr UINT32 CpuidBrandLast = 0x80000004;
constexpr UINT32 CpuidAddressSizes = 0x80000008;
