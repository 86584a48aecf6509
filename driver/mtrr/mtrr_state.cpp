// Every mutable global of the memory cache control, each with who writes it and when; what it holds
// is said where it is declared. All are zero when the image is loaded but GcdSyncPending. The host
// build force-includes sim/driver_sections.h into every driver source, which places these in
// sections the simulator restores at each power-on.
#include "driver/mtrr/gcd_refresh.h"
#include "driver/mtrr/mtrr_model.h"

// InitMtrrAddressMasks, at entry before the CPU architectural protocol is installed.
UINT64 ValidBitsMask;
UINT64 ValidAddressMask;
UINT64 RequestBitsMask;

// RefreshVariableMtrrShadow on the BSP, at the GCD refresh and before each SetMemoryAttributes
// programs variable pairs; a pair that is cleared leaves the shadow at once.
VariableMtrrEntry VariableMtrrShadow[MaxManagedVariableMtrrs];
UINT32 UsedVariableMtrrCount;
UINT8 DefaultMemoryType;

// SaveMtrrs, on the processor whose MTRRs are copied: each slot's MSR number with its value, the
// fixed ranges in table order, the default type, then the variable pairs from 0x200 up, so the
// record needs no initial contents in the image.
MTRR_SAVE_RECORD MtrrSaveRecord;

// 1 in the image, so that SetMemoryAttributes writes nothing while the entry brings the GCD map in
// line with the MTRRs; the entry clears it after that refresh.
UINT8 GcdSyncPending = 1;
