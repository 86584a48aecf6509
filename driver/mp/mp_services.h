// The driver's MP services: the protocol instance it installs and calls itself, and the AP-side
// procedure runner and the background timers that the MP start-up wires up.
#pragma once

#include "driver/mp/mp_system_data.h"
#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// The constant protocol instance, installed at the end of the MP start-up.
extern const EFI_MP_SERVICES_PROTOCOL MpServicesProtocol;

// What every AP runs from the start-up code after its start-up: the procedure handed to it.
EFIAPI VOID RunAssignedProcedure();

// Notify functions of the periodic timers that carry a timed-out request on in the background.
EFIAPI VOID AllApsTimerNotify(EFI_EVENT Event, VOID* Context);
EFIAPI VOID ThisApTimerNotify(EFI_EVENT Event, VOID* Context);

// The BSP selection after every AP has started.
EFI_STATUS SelectBsp(EFI_MP_SERVICES_PROTOCOL* MpServices);

// True when any processor other than the BSP is ready for or busy with a procedure.
BOOLEAN AnyApActive();

// A secondary thread while the platform leaves secondary threads off is reported not enabled,
// and the MP services hand it no procedure of a caller's (StartupAllAPs lists it as failed,
// StartupThisAP refuses it, SwitchBSP does not hand it the role). The driver's own steps on every
// processor (feature programming, the BSP selection, MTRR synchronisation) still reach it: they
// call the MP services with DriverOwnDispatch set.
extern BOOLEAN DriverOwnDispatch;
BOOLEAN HiddenSecondaryThread(UINT64 ProcessorNumber);
BOOLEAN HiddenFromCallers(UINT64 ProcessorNumber);

// The protocol's members.
EFIAPI EFI_STATUS GetGeneralMPInfo(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs,
                                   UINTN* MaximumNumberOfCPUs, UINTN* NumberOfEnabledCPUs,
                                   UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
EFIAPI EFI_STATUS GetProcessorContext(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                      UINTN* BufferLength,
                                      EFI_MP_PROC_CONTEXT* ProcessorContextBuffer);
EFIAPI EFI_STATUS StartupAllAPs(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                BOOLEAN SingleThread, EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs,
                                VOID* ProcArguments, UINTN* FailedCPUList);
EFIAPI EFI_STATUS StartupThisAP(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                UINTN TimeoutInMicroSecs, VOID* ProcArguments);
EFIAPI EFI_STATUS SwitchBSP(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                            BOOLEAN EnableOldBSP);
EFIAPI EFI_STATUS SendIPI(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN VectorNumber,
                          UINTN DeliveryMode);
EFIAPI EFI_STATUS EnableDisableAP(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                  BOOLEAN NewAPState, EFI_MP_HEALTH* HealthState);
// Runs on any processor and uses no boot service. A null ProcessorNumber is EFI_INVALID_PARAMETER;
// a processor found in no block gets NumberOfCpus.
EFIAPI EFI_STATUS WhoAmI(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);

// StartupThisAP's work without the caller checks of BeginExclusiveMpCall, for the driver's own
// callers that hold the MP services already.
EFI_STATUS RunProcedureOnAp(EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                            UINTN TimeoutInMicroSecs, VOID* ProcArguments);

// Processor n becomes idle, or disabled with the disabling status code; Cause lands in its
// DisableCause either way. Always EFI_SUCCESS.
EFI_STATUS SetApEnabled(UINT64 ProcessorNumber, BOOLEAN Enable, UINT32 Cause);
// An AP that did not answer is given up: disabled with DisableCauseFailedToStart and reported with
// a major disabling error status code.
VOID GiveUpAp(UINT64 ProcessorNumber);
// The same for the calling AP, from the exception handler before the AP stops; nothing on the BSP.
VOID GiveUpCallingAp();
// Sets or clears the calling processor's BSP flag in the APIC base MSR; clearing also clears
// bits 0 to 7.
VOID SetBspFlag(BOOLEAN Set);
// What the AP that takes the BSP role runs: its side of ExchangeRole. The argument is MpSystemData.
EFIAPI VOID ExchangeRoleProcedure(VOID* MpData);
// The TestStatus half of each processor's health record, which its block has no room for.
extern UINT32 HealthTestStatus[MaximumCpus];
// The processors that were enabled when the start-up had programmed the features: only these went
// through every step of it and may be enabled again. NotePreparedProcessors records them.
extern BOOLEAN PreparedAtStartup[MaximumCpus];
VOID NotePreparedProcessors();
// How long EnableDisableAP waits for an AP it enables to take the current MTRRs.
constexpr UINT64 EnableApMicroseconds = 100000;

// Hands Procedure to the AP of Block: stores it with its argument, then wakes the AP with INIT and
// a start-up IPI through the wake-up buffer. The AP's state is not changed here. EFI_NOT_READY
// when there is no wake-up buffer to send it to.
EFI_STATUS ApDispatch(CpuDataBlock* Block, EFI_AP_PROCEDURE Procedure, VOID* Argument);

// Deadlines on the time-stamp counter. A time-out of 0, or one too long for the counter to reach,
// is NoDeadline, which never passes.
constexpr UINT64 NoDeadline = ~0ull;
UINT64 ComputeDeadline(UINT64 TimeoutInMicroSecs);
BOOLEAN DeadlinePassed(UINT64 Deadline);

// Starts what StartupAllAPs starts (the same selection of the idle APs, the same passes over them)
// without waiting for it and without a deadline: the request is carried on as after a time-out,
// with no timer armed and no event to signal, and the caller drives it with AllApsTimerNotify.
// EFI_NOT_READY while an earlier request is still carried on: the caller finishes that one first.
EFI_STATUS BeginAllApsRequest(EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
                              VOID* ProcArguments);

// The lowest-numbered AP waiting its turn in a single-thread StartupAllAPs; EFI_NOT_FOUND when
// none waits.
EFI_STATUS FindWaitingAp(UINT64* ProcessorNumber);

// Time between two looks at the APs' states while a caller waits, and the period (in 100 ns
// units) of the background timers once a request has timed out.
constexpr UINTN ApPollMicroseconds = 160;
constexpr UINT64 BackgroundTimerPeriod = 160;
