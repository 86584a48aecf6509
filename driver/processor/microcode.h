// Microcode patch collection and loading.
#pragma once

#include "driver/uefi/base_types.h"

// Physical addresses of the collected patch copies, ended by 0; null before collection.
extern UINT64* MicrocodePatchList;

EFI_STATUS CollectMicrocodePatches();
EFI_STATUS UpdateMicrocode(UINT64* List, UINT32* Revision, BOOLEAN IgnoreCurrentRevision);
EFI_STATUS ReportMicrocodeResult(UINT32 ProcessorNumber, EFI_STATUS Status, UINT32 Revision);
