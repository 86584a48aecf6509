// The multiprocessor start-up: triggered by the installation of the generic memory test protocol,
// it counts the APs, starts each through its start-up procedure, and installs the MP services.
#pragma once

#include "driver/mp/mp_system_data.h"
#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// Notification of the generic memory test protocol. The start-up runs once: a later installation
// of that protocol is ignored, unless the earlier run failed before any AP was woken.
EFIAPI VOID MpStartupNotify(EFI_EVENT Event, VOID* Context);

// The whole start-up sequence on the BSP.
EFI_STATUS InitializeMpSystem();
EFI_STATUS InitializeMpSystemData(UINT64 Buffer, UINT64 StackArea, UINT64 Maximum);
EFI_STATUS ReadBistHob(MpSystemDataRecord* Mp);

// The processor count that sizes the stack area: the product of the platform's four counts,
// or 64 when the call fails or the product is 0 or above the 64 processors the data describes.
UINT64 MaximumProcessorCount();

// One INIT and one start-up IPI (vector: the buffer's page) to every processor but the caller,
// or to the processor with this APIC ID.
VOID WakeAllAps(UINT64 Buffer);
VOID WakeAp(UINT32 ApicId, UINT64 Buffer);

// Polls Count (stalling ApStartupPollMicroseconds between reads) until it reaches Expected or
// has not moved for SilenceMicroseconds; returns the last count read. ReadShared64 serves as Count
// for a shared 64-bit counter.
UINT64 WaitForProgress(UINT64 (*Count)(const VOID* Context), const VOID* Context, UINT64 Expected,
                       UINT64 SilenceMicroseconds);
// The two wake-ups of the start-up.
VOID CountAps(UINT64 Buffer);
VOID StartApsForInit(UINT64 Buffer);
// The numbering step of CountAps: each AP that recorded itself in ApTable gets the next number,
// in increasing order of APIC ID, while numbers, blocks and stack slots last. An AP
// beyond those limits is not counted, its entry is cleared and it is reported.
VOID AssignProcessorNumbers(UINT64 Buffer);

// What each AP runs once, from the start-up code, one at a time under MpLock.
EFIAPI VOID ApStartupProcedure();
// Fills the calling processor's CpuDataBlock. EFI_NOT_FOUND (nothing written) for an AP that
// holds no number of its own.
EFI_STATUS FillCpuDataBlock(MpSystemDataRecord* Mp, BOOLEAN IsBsp, UINT32 Bist);
// The number the counting step gave the calling AP and the BIST its start-up code recorded;
// FALSE when the AP holds no number of its own.
BOOLEAN FindOwnProcessorNumber(MpSystemDataRecord* Mp, UINT64* Number, UINT32* Bist);
BOOLEAN IsSecondaryThread();
BOOLEAN HasThirdLevelCache();

// How long the BSP waits, at start-up, for the next AP to finish its start-up procedure before it
// gives the remaining ones up.
// Each AP's own set-up takes a few milliseconds (its rate measurement alone 3000 microseconds),
// so a second without progress means the rest will not come.
constexpr UINT64 ApStartupSilenceMicroseconds = 1000000;
// The BSP's stall between two looks at ApInitCount.
constexpr UINTN ApStartupPollMicroseconds = 500;
// The wait of the counting wake-up.
constexpr UINTN ApCountingWaitMicroseconds = 50000;

// The driver's own steps on every AP during the start-up (the feature steps): StartupAllAPs one AP
// at a time, each AP bounded by StartupStepApMicroseconds, an AP that overruns it disabled and
// reported, the rest of the step carried on. FinishStartupStep does the same for a step that
// already timed out (the BSP selection's).
constexpr UINT64 StartupStepApMicroseconds = 1000000;
EFI_STATUS RunStartupStepOnAps(EFI_AP_PROCEDURE Procedure, VOID* Argument);
VOID FinishStartupStep();
// Carries a timed-out step on from the BSP while its APs keep answering: TRUE once it has ended,
// FALSE when SilenceMicroseconds pass without an AP of it finishing (the step is left pending).
BOOLEAN DriveStepWhileApsAnswer(UINT64 SilenceMicroseconds);

// The APIC ID of the AP that holds MpLock in its start-up procedure, plus one (0: none). The BSP
// uses it to take the lock back from an AP that stopped while holding it.
extern UINT32 MpLockHolder;

// Set once the APs were woken. A second installation of the memory test protocol must not start
// them again: that would zero MpSystemData under the running MP services and INIT processors that
// callers may be using. A run that failed before waking any AP may be tried again.
extern BOOLEAN MpStartupDone;
// The registration of the OS hand-off notification on the hand-off trigger protocol.
extern VOID* HandOffTriggerRegistration;

// MP globals outside MpSystemData.
extern UINT64 WakeUpBufferBackup;
extern UINT64 ApInitCount; // APs that finished their start-up procedure
extern EFI_HANDLE MpServicesHandle;
