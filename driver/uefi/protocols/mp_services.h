// The Framework MP services protocol: eight operations in their published order.
#pragma once

#include "driver/uefi/base_types.h"

typedef EFIAPI VOID (*EFI_AP_PROCEDURE)(VOID* Buffer);

struct EFI_MP_SERVICES_PROTOCOL {
  VOID* GetGeneralMPInfo;
  VOID* GetProcessorContext;
  EFIAPI EFI_STATUS (*StartupAllAPs)(EFI_MP_SERVICES_PROTOCOL* This, EFI_AP_PROCEDURE Procedure,
                                     BOOLEAN SingleThread, EFI_EVENT WaitEvent,
                                     UINTN TimeoutInMicroSecs, VOID* ProcArguments,
                                     UINTN* FailedCPUList);
  VOID* StartupThisAP;
  VOID* SwitchBSP;
  VOID* SendIPI;
  VOID* EnableDisableAP;
  VOID* WhoAmI;
};
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, StartupAllAPs) == 0x10);
static_assert(offsetof(EFI_MP_SERVICES_PROTOCOL, WhoAmI) == 0x38);
static_assert(sizeof(EFI_MP_SERVICES_PROTOCOL) == 0x40);
