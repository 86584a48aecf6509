// Every mutable global of the feature programming, each with who writes it and when; what it
// holds is said where it is declared. All are zero when the image is loaded. The host build
// force-includes sim/driver_sections.h into every driver source, which places these in sections
// the simulator restores at each power-on.
#include "driver/features/features.h"

// BuildFeatureSettings on the BSP, at the start of the feature steps of the MP start-up; then every
// processor in CollectFeatureCapabilities, under FeatureCapabilityLock, ANDs in what it has.
UINT64 FeatureCapabilityMask;
volatile UINT8 FeatureCapabilityLock;
// BuildFeatureSettings, from the platform's setting bytes.
UINT64 FeatureSettingMask;
// BuildFeatureSettings, from the platform's setting bytes; the feature-control programming sets it
// for a platform that asks for the reserved bit 3.
BOOLEAN FeatureLockRequest;
// The MP start-up, from its setting byte, when it fills MpSystemData; each processor lowers it to
// the deepest C-state the platform record allows.
UINT32 CStateLimit;

// RecordMsrForS3 on any processor, for each entry the table has no room for.
UINT32 S3MsrTableLostEntries;
S3MsrTableEntry S3MsrTableFirstLost;

// EnableMachineCheck on each processor, under MachineCheckRecordLock, for each valid bank it
// finds; the BSP empties the list once it has reported the records.
MachineCheckRecord MachineCheckRecords[MachineCheckRecordCount];
UINT32 MachineCheckRecordsKept;
UINT32 MachineCheckRecordsDropped;
volatile UINT8 MachineCheckRecordLock;
