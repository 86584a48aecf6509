// Every mutable global of the driver core: the service-table pointers and the interfaces the entry
// locates, each with who writes it and when; what it holds is said where it is declared. All are
// zero when the image is loaded. The host build force-includes sim/driver_sections.h into every
// driver source, which places these in sections the simulator restores at each power-on.
#include "driver/core/driver_interfaces.h"
#include "driver/core/service_layer.h"

// InitializeServicePointers, first thing at entry: the boot services of the entry's system table,
// or the PEI services pointer when the entry has no image handle. Set before the service tables,
// so that StallMicroseconds serves even when their set-up fails.
EFI_BOOT_SERVICES* StallBootServices;
const EFI_PEI_SERVICES** PeiServicesPointer;
// InitializeServiceTables, at the start of the entry's boot-services part.
EFI_SYSTEM_TABLE* SystemTable;
EFI_BOOT_SERVICES* BootServices;
EFI_RUNTIME_SERVICES* RuntimeServices;
DXE_SERVICES* DxeServices;
// ReportCpuStatusCode on the BSP, at the first report once the protocol is there.
EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCodeProtocol;

// The entry, by its look-ups after the GCD refresh, in this order; FrameworkHii may stay null.
EFI_DATA_HUB_PROTOCOL* DataHub;
EFI_METRONOME_ARCH_PROTOCOL* Metronome;
EFI_HII_PROTOCOL* FrameworkHii;
// The HII protocol's NewPack, when the entry registers the driver's strings; 0 when refused.
EFI_HII_HANDLE StringPackHandle;
// SmmBaseNotify, each time the SMM base protocol's notification is signalled; null while the
// protocol is absent.
EFI_SMM_BASE_PROTOCOL* SmmBase;
// RegisterProtocolNotify, when the entry registers SmmBaseNotify.
VOID* SmmBaseRegistration;
