// The driver's MP services protocol: the constant instance it installs, and calls itself, and its
// members.
#pragma once

#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// The constant protocol instance, installed at the end of the MP start-up.
extern const EFI_MP_SERVICES_PROTOCOL MpServicesProtocol;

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
