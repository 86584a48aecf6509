// GUID comparison and the JSON form of a GUID, for the platform.
#pragma once

#include "qemu/platform/uefi/base_types.h"

inline bool GuidEqual(const EFI_GUID& A, const EFI_GUID& B) {
  const UINT8* X = reinterpret_cast<const UINT8*>(&A);
  const UINT8* Y = reinterpret_cast<const UINT8*>(&B);
  for (int Index = 0; Index < 16; Index++) {
    if (X[Index] != Y[Index]) {
      return false;
    }
  }
  return true;
}

// Writes "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" and a terminating 0 into Text (37 bytes).
void GuidToText(const EFI_GUID& Guid, char Text[37]);
