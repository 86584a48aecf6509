// Microcode update. Not built yet: no patch is collected or loaded so far.
#include "driver/processor/microcode.h"

UINT64* MicrocodePatchList;

EFI_STATUS CollectMicrocodePatches() {
  return EFI_SUCCESS;
}

EFI_STATUS UpdateMicrocode(UINT64*, UINT32* Revision, BOOLEAN) {
  *Revision = 0;
  return EFI_NOT_FOUND;
}

EFI_STATUS ReportMicrocodeResult(UINT32, EFI_STATUS, UINT32) {
  return EFI_SUCCESS;
}
