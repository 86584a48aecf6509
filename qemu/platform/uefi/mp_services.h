// The Framework MP services protocol as the platform calls it, written from the published
// interface: eight members in their published order. The platform keeps its own declaration so
// that its checks do not depend on the driver's headers.
#pragma once

#include "qemu/platform/uefi/base_types.h"

// Gives the platform's checks the types they need to call the MP services: the protocol record
// itself, the procedure type run on other processors, and the context record that describes one
// processor. Calls go through slots at fixed offsets and the context is filled in by the driver,
// so both layouts must match the driver's byte for byte. The assertions pin the sizes and the
// offsets where padding or a misplaced member would show.
struct EFI_MP_HEALTH {
  UINT32 Flags;
  UINT32 TestStatus;
};
static_assert(sizeof(EFI_MP_HEALTH) == 8);

struct EFI_PHYSICAL_LOCATION {
  UINT32 Package;
  UINT32 Die;
  UINT32 Core;
  UINT32 Thread;
};

struct EFI_MP_PROC_CONTEXT {
  UINT32 ApicID;
  // One byte, followed by three bytes of padding, so that Designation lands at offset 8.
  BOOLEAN Enabled;
  UINT32 Designation; // 0 AP, 1 BSP
  // Ends at offset 20; four bytes of padding follow, because PackageNumber is 64 bits wide and
  // must start at 24 = 0x18.
  EFI_MP_HEALTH Health;
  UINTN PackageNumber;
  UINTN NumberOfCores;
  UINTN NumberOfThreads;
  UINT64 ProcessorPALCompatibilityFlags;
  UINT64 ProcessorTestMask;
  EFI_PHYSICAL_LOCATION ProcessorLocation;
};
// From 0x18, three counts and two 64-bit masks take 40 bytes and reach 0x40, where the 16-byte
// location brings the total to 80.
static_assert(sizeof(EFI_MP_PROC_CONTEXT) == 80);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, Designation) == 0x08);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, PackageNumber) == 0x18);
static_assert(offsetof(EFI_MP_PROC_CONTEXT, ProcessorLocation) == 0x40);

// The procedure gets a single pointer, so several inputs or results must share one structure. When
// it runs on more than one processor, they all receive the same pointer and must keep their writes
// apart.
typedef EFIAPI VOID (*EFI_AP_PROCEDURE)(VOID* Argument);

struct EFI_MP_SERVICES_PROTOCOL {
  EFIAPI EFI_STATUS (*GetGeneralMPInfo)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* NumberOfCpus,
                                        UINTN* MaximumNumberOfCpus, UINTN* NumberOfEnabledCpus,
                                        UINTN* RendezvousIntNumber, UINTN* RendezvousProcLength);
  // The processor is chosen by the protocol's own number, which need not equal the ApicID found in
  // the context.
  EFIAPI EFI_STATUS (*GetProcessorContext)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                           UINTN* BufferLength, EFI_MP_PROC_CONTEXT* Context);
  EFIAPI EFI_STATUS (*StartupAllAPs)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                     BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                     UINTN TimeoutInMicroSecs, VOID* ProcArguments,
                                     UINTN* FailedCpuList);
  // Takes one processor number where StartupAllAPs takes SingleThread and a failed-processor list;
  // the argument orders differ, so the two calls are not interchangeable.
  EFIAPI EFI_STATUS (*StartupThisAP)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                     UINTN ProcessorNumber, EFI_EVENT WaitEvent,
                                     UINTN TimeoutInMicroSecs, VOID* ProcArguments);
  EFIAPI EFI_STATUS (*SwitchBSP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                 BOOLEAN EnableOldBsp);
  EFIAPI EFI_STATUS (*SendIPI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                               UINTN VectorNumber, UINTN DeliveryMode);
  EFIAPI EFI_STATUS (*EnableDisableAP)(EFI_MP_SERVICES_PROTOCOL* This, UINTN ProcessorNumber,
                                       BOOLEAN NewApState, EFI_MP_HEALTH* HealthState);
  EFIAPI EFI_STATUS (*WhoAmI)(EFI_MP_SERVICES_PROTOCOL* This, UINTN* ProcessorNumber);
};
// Each slot is 8 bytes: StartupAllAPs has two before it (0x10), WhoAmI has seven (0x38), and eight
// in all make 0x40. Two swapped members between these points would pass the checks, so the order
// must be kept by hand.
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 0x10);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 0x38);
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 0x40);
