// Loading the matching patch of MicrocodePatchList into the calling processor. A patch matches by
// its header, or by an entry of its extended signature table; every matching patch newer than the
// one loaded before it is loaded in turn, so an ascending list ends with the newest.
#include "driver/arch/primitives.h"
#include "driver/processor/cpuid_leaves.h"
#include "driver/processor/microcode.h"
#include "driver/processor/processor_identification.h"

namespace {

constexpr UINT32 PlatformIdShift = 50;
constexpr UINT64 PlatformIdMask = 0x7;

constexpr UINTN WordsOf(UINT64 Bytes) {
  return static_cast<UINTN>(Bytes / sizeof(UINT32));
}

UINT32 PlatformId() {
  return static_cast<UINT32>((ReadMsr(PlatformIdMsr) >> PlatformIdShift) & PlatformIdMask);
}

BOOLEAN FlagsHavePlatform(UINT32 Flags, UINT32 Platform) {
  return ((Flags >> Platform) & 1) != 0 ? TRUE : FALSE;
}

const UINT8* PatchBytes(const MicrocodeHeader* Patch) {
  return reinterpret_cast<const UINT8*>(Patch);
}

// The header checksum covers the header and the update data; a patch with data size 0 is
// checksummed over its fixed size.
UINTN HeaderWords(const MicrocodeHeader* Patch) {
  UINT64 Bytes = Patch->DataSize == 0
                     ? MicrocodeDefaultPatchSize
                     : sizeof(MicrocodeHeader) + static_cast<UINT64>(Patch->DataSize);
  return WordsOf(Bytes);
}

// A failed checksum is kept in Status; a passing one leaves Status alone, since a patch that
// passes its checks but is not loaded must not turn "nothing found" into success.
BOOLEAN Passes(EFI_STATUS Result, EFI_STATUS* Status) {
  if (EFI_ERROR(Result)) {
    *Status = Result;
    return FALSE;
  }
  return TRUE;
}

BOOLEAN ChecksumPasses(const VOID* Start, UINTN Words, EFI_STATUS* Status) {
  return Passes(MicrocodeChecksum(Start, Words), Status);
}

BOOLEAN EntryMatches(const MicrocodeHeader* Patch, const UINT8* EntryBytes, UINT32 Signature,
                     UINT32 Platform, EFI_STATUS* Status) {
  MicrocodeExtendedSignature Entry;
  __builtin_memcpy(&Entry, EntryBytes, sizeof(Entry));
  if (!Passes(MicrocodeExtendedEntryChecksum(Patch, &Entry), Status)) {
    return FALSE;
  }
  return (Entry.ProcessorSignature == Signature &&
          FlagsHavePlatform(Entry.ProcessorFlags, Platform))
             ? TRUE
             : FALSE;
}

// Scans the extended signature table that follows the update data within PatchSize bytes. A
// table too short for its own header or for the entries its count announces names nobody.
BOOLEAN ExtendedTableMatches(const MicrocodeHeader* Patch, UINT32 PatchSize, UINT32 Signature,
                             UINT32 Platform, EFI_STATUS* Status) {
  UINT64 TableOffset = sizeof(MicrocodeHeader) + static_cast<UINT64>(Patch->DataSize);
  UINT64 TableSize = PatchSize - TableOffset;
  if (TableSize == 0 || TableSize % sizeof(UINT32) != 0) {
    return FALSE;
  }
  const UINT8* Table = PatchBytes(Patch) + TableOffset;
  if (!ChecksumPasses(Table, WordsOf(TableSize), Status) ||
      TableSize < sizeof(MicrocodeExtendedTableHeader)) {
    return FALSE;
  }
  MicrocodeExtendedTableHeader Header;
  __builtin_memcpy(&Header, Table, sizeof(Header));
  UINT64 EntryRoom = (TableSize - sizeof(Header)) / sizeof(MicrocodeExtendedSignature);
  if (Header.Count > EntryRoom) {
    return FALSE;
  }
  const UINT8* Entries = Table + sizeof(Header);
  for (UINT32 Index = 0; Index < Header.Count; Index++) {
    if (EntryMatches(Patch,
                     Entries + static_cast<UINT64>(Index) * sizeof(MicrocodeExtendedSignature),
                     Signature, Platform, Status)) {
      return TRUE;
    }
  }
  return FALSE;
}

// Whether Patch is to be loaded over Current; a failed checksum on the way is kept in Status.
BOOLEAN PatchMatches(const MicrocodeHeader* Patch, UINT32 Signature, UINT32 Platform,
                     UINT32 Current, EFI_STATUS* Status) {
  UINT32 PatchSize = 0;
  if (Patch->HeaderVersion != MicrocodeHeaderVersion || !MicrocodePatchSize(Patch, &PatchSize)) {
    return FALSE;
  }
  BOOLEAN Newer = Patch->UpdateRevision > Current ? TRUE : FALSE;
  if (Patch->ProcessorSignature == Signature && Newer &&
      FlagsHavePlatform(Patch->ProcessorFlags, Platform)) {
    return ChecksumPasses(Patch, HeaderWords(Patch), Status);
  }
  if (Patch->DataSize == 0 || !Newer) {
    return FALSE;
  }
  if (!ExtendedTableMatches(Patch, PatchSize, Signature, Platform, Status)) {
    return FALSE;
  }
  // An entry's checksum only stands in for the header's: the update data it serves is covered by
  // the header's checksum, as for a patch whose header names the processor.
  return ChecksumPasses(Patch, HeaderWords(Patch), Status);
}

} // namespace

// A processor never goes back to an older patch than the one it runs. Ignoring the current
// revision (the BSP at entry) only lets the running revision be loaded again: the search then
// starts just below it. Without a load the revision out is the one the processor runs.
EFI_STATUS UpdateMicrocode(UINT64* List, UINT32* Revision, BOOLEAN IgnoreCurrentRevision) {
  CpuidResult Features;
  CpuidQuery(CpuidFeatures, &Features);
  UINT32 Running = GetMicrocodeRevision();
  UINT32 Current = IgnoreCurrentRevision && Running != 0 ? Running - 1 : Running;
  EFI_STATUS Status = FindAndLoadMicrocode(Features.Eax, List, &Current);
  *Revision = Current < Running ? Running : Current;
  return Status;
}

// Without a list (its allocation failed) there is nothing to load. Once a patch has loaded the
// result stays EFI_SUCCESS: a newer patch after it whose checksum fails leaves the processor
// updated. EFI_CRC_ERROR is the result only when nothing loaded.
EFI_STATUS FindAndLoadMicrocode(UINT32 Signature, const UINT64* List, UINT32* CurrentRevision) {
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (List == nullptr) {
    return Status;
  }
  BOOLEAN Loaded = FALSE;
  UINT32 Platform = PlatformId();
  for (UINTN Slot = 0; Slot < MicrocodeMaximumPatches && List[Slot] != 0; Slot++) {
    const MicrocodeHeader* Patch = reinterpret_cast<const MicrocodeHeader*>(List[Slot]);
    if (!PatchMatches(Patch, Signature, Platform, *CurrentRevision, &Status)) {
      continue;
    }
    Status = LoadMicrocodePatch(Patch, *CurrentRevision);
    *CurrentRevision = Patch->UpdateRevision;
    if (EFI_ERROR(Status)) {
      return Status;
    }
    Loaded = TRUE;
  }
  return Loaded ? EFI_SUCCESS : Status;
}

// The processor took the patch only if it now reports the patch's revision. An unchanged
// revision alone is not the test: the BSP's search starts from 0, so a processor that refused
// the patch while running older microcode would otherwise look updated.
EFI_STATUS LoadMicrocodePatch(const MicrocodeHeader* Patch, UINT32 RevisionBefore) {
  WriteMsr(MicrocodeUpdateTriggerMsr,
           reinterpret_cast<UINT64>(PatchBytes(Patch)) + sizeof(MicrocodeHeader));
  UINT32 After = GetMicrocodeRevision();
  if (After == RevisionBefore || After != Patch->UpdateRevision) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}
