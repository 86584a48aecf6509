// Every mutable global of the MP subsystem outside MpSystemData (which lives in the S3 CPU data
// area), each with who writes it and when; what it holds is said where it is declared. All are
// zero when the image is loaded. The host build force-includes sim/driver_sections.h into every
// driver source, which places these in sections the simulator restores at each power-on.
#include "driver/mp/ap_enable.h"
#include "driver/mp/ap_mtrr_sync.h"
#include "driver/mp/ap_requests.h"
#include "driver/mp/bsp_selection.h"
#include "driver/mp/hidden_threads.h"
#include "driver/mp/left_out.h"
#include "driver/mp/mp_call_guard.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/mp_system_data.h"
#include "driver/mp/wake_up_buffer.h"

// Set by the S3 set-up at entry, once it has allocated the S3 CPU data area; never changed again.
UINT8* MpSystemData;

// MpStartupNotify, when the generic memory test protocol is there.
EFI_GENERIC_MEMORY_TEST_PROTOCOL* MemoryTestProtocol;
// MpStartupNotify, once the start-up has woken the APs.
BOOLEAN MpStartupDone;
// MpStartupNotify, when it registers the OS hand-off notification after the start-up.
VOID* HandOffTriggerRegistration;
// The MP start-up, when it places the wake-up buffer below 1 MiB.
UINT64 WakeUpBuffer;
// The MP start-up, when it allocates the page for the copy of the wake-up buffer.
UINT64 WakeUpBufferBackup;
// The BSP at MP start-up, when it makes the APs' copies of its descriptor tables: its own GDTR
// and IDTR.
DescriptorRegister CapturedGdtr;
DescriptorRegister CapturedIdtr;
// The firmware, when the MP start-up installs the MP services on a new handle.
EFI_HANDLE MpServicesHandle;

// The counting step of the MP start-up: cleared, then one entry for each processor left out.
LeftOutProcessor LeftOutProcessors[LeftOutListSize];
UINT32 LeftOutCount;
UINT32 LeftOutUnlisted;
// MaximumProcessorCount, at the MP start-up.
UINT64 PlatformCountCapped;
// Each AP in its start-up procedure as it takes and releases MpLock; the BSP clears it when it
// takes the lock back from an AP that stopped holding it.
UINT32 MpLockHolder;
// Each AP at the end of its start-up procedure, under MpLock.
UINT64 ApInitCount;

// The BSP selection: the BSP before each of its two steps, then every processor in turn under
// SelectionLock.
SelectionCandidate BestCandidate;
UINT32 BestScore;
UINT32 CommonFeatures[FeatureWordCount];
SPIN_LOCK SelectionLock;
// NotePreparedProcessors, once the MP start-up has programmed the features.
BOOLEAN PreparedAtStartup[MaximumCpus];

// BeginExclusiveMpCall and EndExclusiveMpCall on the BSP, around each call of the MP services.
UINT8 MpCallInProgress;
// The BSP, for the duration of the driver's own steps on every processor (feature programming,
// the BSP selection, MTRR synchronisation).
BOOLEAN DriverOwnDispatch;
// The BSP in StartupAllAPs and StartupThisAP, their timer notifications and the OS hand-off's end
// of the pending requests.
ApRequest ApRequests[MaximumCpus];
// The BSP: set when a StartupAllAPs is carried on in the background, cleared when its timer
// notification or the OS hand-off ends it.
BOOLEAN AllApsInBackground;
// EnableDisableAP, from the health record of its caller.
UINT32 HealthTestStatus[MaximumCpus];

// SaveMtrrsForAps on the BSP, each time it saves its MTRRs for the APs, under MtrrRecordLock.
SPIN_LOCK MtrrRecordLock;
UINT64 MtrrRecordGeneration;
// Each processor, under MtrrRecordLock, when it has loaded the saved MTRRs.
UINT64 LoadedMtrrGeneration[MaximumCpus];
