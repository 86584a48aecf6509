// The Framework MP services protocol as the platform calls it, written from the published
// interface: eight members in their published order. The platform keeps its own declaration so
// that its checks do not depend on the driver's headers.
#pragma once

#include "driver/uefi/base_types.h"

// Fixes the binary layout through which the platform calls the MP services: a table of function
// pointers and the records they fill in. Processors are addressed by number; GetProcessorContext
// links a number to its APIC ID, and WhoAmI gives the number of the processor that calls it. The
// assertions stop the build if a field or member moves.
struct FrameworkMpHealth {
  UINT32 Flags;
  UINT32 TestStatus;
};
static_assert(sizeof(FrameworkMpHealth) == 8);

// Enabled is one byte, so 3 bytes of padding put Designation at 0x08. Health ends at 0x14 and 4
// more bytes align PackageNumber to 0x18.
struct FrameworkMpProcessorContext {
  UINT32 ApicId;
  BOOLEAN Enabled;
  UINT32 Designation; // 0 AP, 1 BSP
  FrameworkMpHealth Health;
  UINTN PackageNumber;
  UINTN NumberOfCores;
  UINTN NumberOfThreads;
  UINT64 ProcessorPalCompatibilityFlags;
  UINT64 ProcessorTestMask;
  UINT32 Location[4]; // package, die, core, thread
};
static_assert(sizeof(FrameworkMpProcessorContext) == 80);
static_assert(offsetof(FrameworkMpProcessorContext, Designation) == 0x08);
static_assert(offsetof(FrameworkMpProcessorContext, PackageNumber) == 0x18);
static_assert(offsetof(FrameworkMpProcessorContext, Location) == 0x40);

typedef EFIAPI VOID (*FrameworkApProcedure)(VOID* Argument);

// Calls go through fixed offsets, so a member that is never called must still keep its place.
struct FrameworkMpServices {
  EFIAPI EFI_STATUS (*GetGeneralMPInfo)(FrameworkMpServices* This, UINTN* NumberOfCpus,
                                        UINTN* MaximumNumberOfCpus, UINTN* NumberOfEnabledCpus,
                                        UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
  EFIAPI EFI_STATUS (*GetProcessorContext)(FrameworkMpServices* This, UINTN ProcessorNumber,
                                           UINTN* BufferLength,
                                           FrameworkMpProcessorContext* Context);
  EFIAPI EFI_STATUS (*StartupAllAPs)(FrameworkMpServices* This, FrameworkApProcedure Procedure,
                                     BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                     UINTN TimeoutInMicroSecs, VOID* ProcArguments,
                                     UINTN* FailedCpuList);
  // ProcessorNumber stands where StartupAllAPs has SingleThread, and there is no FailedCpuList.
  EFIAPI EFI_STATUS (*StartupThisAP)(FrameworkMpServices* This, FrameworkApProcedure Procedure,
                                     UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                     UINTN TimeoutInMicroSecs, VOID* ProcArguments);
  EFIAPI EFI_STATUS (*SwitchBSP)(FrameworkMpServices* This, UINTN ProcessorNumber,
                                 BOOLEAN EnableOldBsp);
  EFIAPI EFI_STATUS (*SendIPI)(FrameworkMpServices* This, UINTN ProcessorNumber, UINTN VectorNumber,
                               UINTN DeliveryMode);
  EFIAPI EFI_STATUS (*EnableDisableAP)(FrameworkMpServices* This, UINTN ProcessorNumber,
                                       BOOLEAN NewApState, FrameworkMpHealth* HealthState);
  EFIAPI EFI_STATUS (*WhoAmI)(FrameworkMpServices* This, UINTN* ProcessorNumber);
};
// With 8-byte pointers, the third member is at 2 * 8 = 0x10, the eighth at 7 * 8 = 0x38, and the
// table ends at 0x40.
static_assert(offsetof(FrameworkMpServices, StartupAllAPs) == 0x10);
static_assert(offsetof(FrameworkMpServices, WhoAmI) == 0x38);
static_assert(sizeof(FrameworkMpServices) == 0x40);
