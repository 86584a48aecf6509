// Each processor's own CpuDataBlock, filled on that processor: its identity, its self-test result
// (from the start-up code and the BIST HOB), its counts from the platform record, and its
// identification record.
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_startup.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/processor/processor_identification.h"
#include "driver/s3/s3_cpu_data.h"

namespace {

struct BistPair {
  UINT32 ApicId;
  UINT32 Bist;
};
static_assert(sizeof(BistPair) == 8);

} // namespace

// The table is indexed by the APIC ID the start-up code goes by; the number must be
// one the counting step handed out, and handed to this processor.
BOOLEAN FindOwnProcessorNumber(MpSystemDataRecord* Mp, UINT64* Number, UINT32* Bist) {
  if (S3Structure == nullptr || S3Structure->StartupVector == 0) {
    return FALSE;
  }
  UINT32 Id = StartupApicId();
  if (Id >= ApTableEntryCount) {
    return FALSE;
  }
  const WakeUpBufferPage* Page =
      reinterpret_cast<const WakeUpBufferPage*>(S3Structure->StartupVector);
  UINT32 Candidate = ReadShared32(&Page->Data.ApTable[Id].Number);
  if (Candidate == 0 || Candidate >= Mp->NumberOfCpus || Candidate >= NumberOwnerCount ||
      Page->NumberOwner[Candidate] != Id) {
    return FALSE;
  }
  *Number = Candidate;
  *Bist = ReadShared32(&Page->Data.ApTable[Id].Bist);
  return TRUE;
}

namespace {

// The last pair naming this APIC ID wins; a list without one leaves the health as it was.
UINT32 HealthFromBistList(const MpSystemDataRecord* Mp, UINT32 ApicId, UINT32 Health) {
  const BistPair* Pairs = reinterpret_cast<const BistPair*>(Mp->BistList);
  UINT64 Count = Pairs == nullptr ? 0 : Mp->BistListSize / sizeof(BistPair);
  for (UINT64 Index = 0; Index < Count; Index++) {
    BistPair Pair;
    __builtin_memcpy(&Pair, &Pairs[Index], sizeof(Pair)); // pool is only 8-byte aligned
    if (Pair.ApicId == ApicId) {
      Health = Pair.Bist;
    }
  }
  return Health;
}

} // namespace

BOOLEAN IsSecondaryThread() {
  return (GetLocalApicInfo(nullptr, nullptr) & PlatformSecondaryThreadMask()) != 0 ? TRUE : FALSE;
}

BOOLEAN HasThirdLevelCache() {
  return PlatformHasThirdLevelCache();
}

EFI_STATUS FillCpuDataBlock(MpSystemDataRecord* Mp, BOOLEAN IsBsp, UINT32 Bist) {
  UINT32 ApicId = GetLocalApicInfo(nullptr, nullptr);
  UINT64 Number = 0;
  UINT32 Health = Bist;
  if (!IsBsp && !FindOwnProcessorNumber(Mp, &Number, &Health)) {
    return EFI_NOT_FOUND;
  }
  CpuDataBlock* Block = &Mp->CpuData[Number];
  Block->SecondaryThread = IsSecondaryThread();
  Block->ApicId = ApicId;
  Block->Procedure = 0;
  Block->ProcArgument = 0;
  Block->StateLock = 0;
  Block->ProcedureLock = 0;

  Health = HealthFromBistList(Mp, ApicId, Health);
  Block->HealthFlags = Health;
  // The BSP runs the driver: a failed self-test is reported (with the APs' results, at the end of
  // the start-up), never acted on by disabling it.
  BOOLEAN Disable = Health != 0 && !IsBsp;
  SetCpuDataState(Number, Disable ? CpuStateDisabled : CpuStateIdle);
  WriteShared32(&Mp->DisableCause[Number], Disable ? DisableCauseSelfTestFailure : 0);

  Block->NumberOfCores = PlatformCpuInfo.CoreCount;
  Block->NumberOfThreads = PlatformThreadsPerCore();
  ProcessorIdentification* Record =
      reinterpret_cast<ProcessorIdentification*>(Block->ProcessorIdentification);
  FillProcessorIdentification(Number, Record);
  Record->BistResult = Health;
  __builtin_memcpy(Block->Location, &Record->Package, sizeof(Block->Location));
  return EFI_SUCCESS;
}
