// Every mutable global of processor identification and microcode update, each with who writes it
// and when; what it holds is said where it is declared. All are zero when the image is loaded.
// The host build force-includes sim/driver_sections.h into every driver source, which places
// these in sections the simulator restores at each power-on.
#include "driver/processor/cache_parameters.h"
#include "driver/processor/microcode.h"

// CollectMicrocodePatches, at entry before the BSP's update.
UINT64* MicrocodePatchList;
// The entry, from the BSP's own update after the collection.
EFI_STATUS BspMicrocodeStatus;
UINT32 BspMicrocodeRevision;
// Each processor, for its own row, while it describes itself at MP start-up.
CpuidResult CacheParameterLeaves[MaximumCpus][CacheParameterLeafCount];
