// Which processor describes each package in the Data Hub: the first enabled processor of the
// package by location (core, then thread), or its first processor by location when none of them
// is enabled. The packages are told apart by the package number every processor found for itself,
// so a processor that failed or never answered takes no package with it.
#include "driver/mp/mp_system_data.h"
#include "driver/records/subclass_records.h"

namespace {

constexpr UINTN LocationPackage = 0;
constexpr UINTN LocationCore = 2;
constexpr UINTN LocationThread = 3;

struct Candidate {
  BOOLEAN Enabled;
  UINT32 Package;
  UINT32 Core;
  UINT32 Thread;
  UINT64 Number;
};

Candidate CandidateOf(const MpSystemDataRecord* Mp, UINT64 Number) {
  const CpuDataBlock& Block = Mp->CpuData[Number];
  Candidate Result;
  Result.Enabled = CpuDataState(Number) != CpuStateDisabled ? TRUE : FALSE;
  Result.Package = Block.Location[LocationPackage];
  Result.Core = Block.Location[LocationCore];
  Result.Thread = Block.Location[LocationThread];
  Result.Number = Number;
  return Result;
}

// Enabled before disabled, then by core, thread and processor number.
BOOLEAN ComesBefore(const Candidate& A, const Candidate& B) {
  if (A.Enabled != B.Enabled) {
    return A.Enabled;
  }
  if (A.Core != B.Core) {
    return A.Core < B.Core ? TRUE : FALSE;
  }
  if (A.Thread != B.Thread) {
    return A.Thread < B.Thread ? TRUE : FALSE;
  }
  return A.Number < B.Number ? TRUE : FALSE;
}

} // namespace

BOOLEAN DescribesItsPackage(const MpSystemDataRecord* Mp, UINT64 ProcessorNumber) {
  UINT64 Count = Mp->NumberOfCpus < MaximumCpus ? Mp->NumberOfCpus : MaximumCpus;
  if (ProcessorNumber >= Count) {
    return FALSE;
  }
  Candidate Self = CandidateOf(Mp, ProcessorNumber);
  for (UINT64 Other = 0; Other < Count; Other++) {
    Candidate Rival = CandidateOf(Mp, Other);
    if (Other != ProcessorNumber && Rival.Package == Self.Package && ComesBefore(Rival, Self)) {
      return FALSE;
    }
  }
  return TRUE;
}
