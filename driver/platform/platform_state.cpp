// The driver's two platform inputs, each with who writes it and when; what it holds is said where
// it is declared. Both are zero when the image is loaded and read-only once the entry has set them.
// The host build force-includes sim/driver_sections.h into every driver source, which places
// these in sections the simulator restores at each power-on.
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"

// FillPlatformCpuInfo, early at entry, from the variable or the GUID HOB.
PLATFORM_CPU_INFO PlatformCpuInfo;
// The entry's look-up of the platform CPU protocol, after the GCD refresh.
VOID* PlatformCpuProtocol;
