// Sizes and checksums of patches in the standard microcode update format. Patches come from the
// platform, so every size is checked before it bounds a copy or a scan.
#include "driver/processor/microcode.h"

UINT32 MicrocodePatchSizeCheck(const MicrocodeHeader* Patch, UINT32* Size) {
  UINT32 DataSize = Patch->DataSize;
  if (DataSize == 0) {
    *Size = MicrocodeDefaultPatchSize;
    return 0;
  }
  UINT32 TotalSize = Patch->TotalSize;
  // A trailing part word would not be covered by any checksum.
  if (DataSize % sizeof(UINT32) != 0 || TotalSize % sizeof(UINT32) != 0 ||
      static_cast<UINT64>(TotalSize) < sizeof(MicrocodeHeader) + static_cast<UINT64>(DataSize)) {
    return MicrocodeDropBadSizes;
  }
  if (TotalSize > MicrocodeMaximumPatchSize) {
    return MicrocodeDropTooLarge;
  }
  *Size = TotalSize;
  return 0;
}

BOOLEAN MicrocodePatchSize(const MicrocodeHeader* Patch, UINT32* Size) {
  return MicrocodePatchSizeCheck(Patch, Size) == 0 ? TRUE : FALSE;
}

EFI_STATUS MicrocodeChecksum(const VOID* Start, UINTN Words) {
  const UINT8* Bytes = static_cast<const UINT8*>(Start);
  UINT32 Sum = 0;
  for (UINTN Word = 0; Word < Words; Word++) {
    UINT32 Value;
    __builtin_memcpy(&Value, Bytes + Word * sizeof(UINT32), sizeof(Value));
    Sum += Value;
  }
  return Sum == 0 ? EFI_SUCCESS : EFI_CRC_ERROR;
}

// Putting the entry's three words in place of the header's leaves the word sum of header and data
// unchanged exactly when the two triples have the same sum; the header's own checksum makes that
// sum 0, so the patch as the entry's processor sees it sums to 0 too.
EFI_STATUS MicrocodeExtendedEntryChecksum(const MicrocodeHeader* Patch,
                                          const MicrocodeExtendedSignature* Entry) {
  UINT32 HeaderWords = Patch->ProcessorSignature + Patch->ProcessorFlags + Patch->Checksum;
  UINT32 EntryWords = Entry->ProcessorSignature + Entry->ProcessorFlags + Entry->Checksum;
  return HeaderWords == EntryWords ? EFI_SUCCESS : EFI_CRC_ERROR;
}
