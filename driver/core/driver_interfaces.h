// Interface pointers that the entry locates and the rest of the driver reads.
#pragma once

#include "driver/uefi/protocols/data_hub.h"
#include "driver/uefi/protocols/framework_hii.h"
#include "driver/uefi/protocols/metronome.h"
#include "driver/uefi/protocols/smm_base.h"

extern EFI_DATA_HUB_PROTOCOL* DataHub;
extern EFI_METRONOME_ARCH_PROTOCOL* Metronome;
extern EFI_HII_PROTOCOL* FrameworkHii;
extern EFI_HII_HANDLE StringPackHandle;
extern EFI_SMM_BASE_PROTOCOL* SmmBase;
extern VOID* SmmBaseRegistration;
