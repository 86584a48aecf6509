// The Framework MP services protocol: eight operations in their published order, and the
// processor context record that GetProcessorContext fills.
#pragma once

#include "driver/uefi/base_types.h"

// Defines the interface through which code counts, inspects, starts and controls the processors of
// a multiprocessor system. A caller learns the processor count from GetGeneralMPInfo, reads each
// one's record with GetProcessorContext, and then hands a procedure to one or all application
// processors. Such a procedure gets a single untyped argument and runs outside the boot processor,
// so it must not call boot services and must synchronize any data it shares.
typedef EFIAPI VOID (*EFI_AP_PROCEDURE)(VOID* Buffer);

struct EFI_MP_HEALTH {
  UINT32 Flags;
  UINT32 TestStatus;
};
static_assert(sizeof(EFI_MP_HEALTH) == 8);

// These are four separate coordinates, so processors are equal in position only if all of them
// match.
struct EFI_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Die;
  UINT32 Core;
  UINT32 Thread;
};
static_assert(sizeof(EFI_PHYSICAL_LOCATION) == 16);

// Designation values.
constexpr UINT32 EfiCpuAP = 0;
// Designation is a 32-bit field compared with these two constants. It tells the processor's role,
// whereas Enabled tells whether it is available for use.
constexpr UINT32 EfiCpuBSP = 1;

struct EFI_MP_PROC_CONTEXT {
  UINT32 ApicID;
  // One byte wide, followed by three bytes of padding that bring Designation to offset 8.
  BOOLEAN Enabled;
  UINT32 Designation;
  // Ends at 0x14, so four bytes of padding precede PackageNumber at 0x18. Clear the whole record
  // before filling it if it will be compared or copied as raw bytes.
  EFI_MP_HEALTH Health;
  UINTN PackageNumber;
  UINTN NumberOfCores;
  UINTN NumberOfThreads;
  UINT64 ProcessorPALCompatibilityFlags;
  UINT64 ProcessorTestMask;
  EFI_PHYSICAL_LOCATION ProcessorLocation;
};
// ProcessorLocation starts at 0x40 and takes 16 bytes, giving 80 in all.
static_assert(sizeof(EFI_MP_PROC_CONTEXT) == 80);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ApicID) == 0x00);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Enabled) == 0x04);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Designation) == 0x08);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Health.Flags) == 0x0C);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Health.TestStatus) == 0x10);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, PackageNumber) == 0x18);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, NumberOfCores) == 0x20);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, NumberOfThreads) == 0x28);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorPALCompatibilityFlags) == 0x30);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorTestMask) == 0x38);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorLocation) == 0x40);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorLocation.Die) == 0x44);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorLocation.Core) == 0x48);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorLocation.Thread) == 0x4C);

// Declared ahead because the function types below take a pointer to the protocol, while the
// protocol's members are of those function types.
struct EFI_MP_SERVICES_PROTOCOL;

typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_GET_GENERAL_MP_INFO)(
    EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCPUs, UINTN* MaximumNumberOfCPUs,
    UINTN* NumberOfEnabledCPUs, UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
// BufferLength is in bytes, 80 for one record, and is passed by pointer so that the service can
// write a length back.
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_GET_PROCESSOR_CONTEXT)(
    EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber, UINTN* BufferLength,
    EFI_MP_PROC_CONTEXT* ProcessorContextBuffer);
// ProcArguments reaches Procedure as its Buffer, and with SingleThread false several processors
// may use it at once. A null WaitEvent makes the call wait for completion; otherwise the arguments
// must stay valid until the event is signalled. FailedCPUList is a single pointer, so the service
// can fill the caller's storage but cannot hand back a list it allocated.
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_STARTUP_ALL_APS)(
    EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, BOOLEAN SingleThread,
    EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, VOID* ProcArguments, UINTN* FailedCPUList);
// ProcessorNumber sits between Procedure and WaitEvent, where the all-processors call has
// SingleThread. There is no failure list, because only one processor is involved.
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_STARTUP_THIS_AP)(
    EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure, UINTN ProcessorNumber,
    EFI_EVENT WaitEvent, UINTN TimeoutInMicroSecs, VOID* ProcArguments);
// EnableOldBSP decides whether the outgoing boot processor stays enabled as an application
// processor.
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_SWITCH_BSP)(EFI_MP_SERVICES_PROTOCOL* This,
                                                        UINTN ProcessorNumber,
                                                        BOOLEAN EnableOldBSP);
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_SEND_IPI)(EFI_MP_SERVICES_PROTOCOL* This,
                                                      UINTN ProcessorNumber, UINTN VectorNumber,
                                                      UINTN DeliveryMode);
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_ENABLEDISABLEAP)(EFI_MP_SERVICES_PROTOCOL* This,
                                                             UINTN ProcessorNumber,
                                                             BOOLEAN NewAPState,
                                                             EFI_MP_HEALTH* HealthState);
// Takes no processor number as input: the answer depends on which processor makes the call.
typedef EFIAPI EFI_STATUS (*EFI_MP_SERVICES_WHOAMI)(EFI_MP_SERVICES_PROTOCOL* This,
                                                    UINTN* ProcessorNumber);

// Callers reach each operation by its slot, so the order is fixed. The PI protocol of similar name
// has no SendIPI and places EnableDisableAP at 0x28 instead of 0x30, so the two tables are not
// interchangeable.
struct EFI_MP_SERVICES_PROTOCOL {
  EFI_MP_SERVICES_GET_GENERAL_MP_INFO GetGeneralMPInfo;
  EFI_MP_SERVICES_GET_PROCESSOR_CONTEXT GetProcessorContext;
  EFI_MP_SERVICES_STARTUP_ALL_APS StartupAllAPs;
  EFI_MP_SERVICES_STARTUP_THIS_AP StartupThisAP;
  EFI_MP_SERVICES_SWITCH_BSP SwitchBSP;
  EFI_MP_SERVICES_SEND_IPI SendIPI;
  EFI_MP_SERVICES_ENABLEDISABLEAP EnableDisableAP;
  EFI_MP_SERVICES_WHOAMI WhoAmI;
};
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, GetGeneralMPInfo) == 0x00);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, GetProcessorContext) == 0x08);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 0x10);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupThisAP) == 0x18);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, SwitchBSP) == 0x20);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, SendIPI) == 0x28);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, EnableDisableAP) == 0x30);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 0x38);
// Eight pointers of 8 bytes make 0x40, with no data members after them.
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 0x40);
