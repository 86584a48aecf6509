// The BSP selection, run on the BSP after every AP has started: two single-thread passes over the
// APs, the first building the common feature set, the second comparing each processor with the
// best candidate so far.
#include "driver/mp/bsp_selection.h"

#include "driver/mp/dispatch_deadline.h"
#include "driver/mp/local_apic.h"
#include "driver/mp/mp_services_protocol.h"
#include "driver/mp/mp_startup.h"
#include "driver/platform/platform_cpu_info.h"
#include "driver/platform/platform_cpu_protocol.h"

VOID CollectFeatureWords(UINT32* Words) {
  Words[0] = PlatformCpuInfo.FeatureWord0;
  Words[1] = PlatformCpuInfo.FeatureWord1;
  Words[2] = PlatformCpuInfo.FeatureWord2;
  Words[3] = PlatformCpuInfo.FeatureWord3;
  Words[4] = PlatformCpuInfo.FeatureWord4;
  Words[5] = PlatformCpuInfo.FeatureWord5;
}

VOID RecordCandidate(UINT64 ProcessorNumber, SelectionCandidate* Candidate) {
  Candidate->ProcessorNumber = ProcessorNumber;
  Candidate->ApicId = GetLocalApicInfo(nullptr, nullptr);
  Candidate->Signature = PlatformSelectionSignature();
}

UINT32 CountBits(UINT32 Value) {
  UINT32 Count = 0;
  for (; Value != 0; Value &= Value - 1) {
    Count++;
  }
  return Count;
}

// The number of feature bits the processor has beyond the common set.
UINT32 FeatureScore(const UINT32* Own, const UINT32* Common) {
  UINT32 Score = 0;
  for (UINTN Word = 0; Word < FeatureWordCount; Word++) {
    Score += CountBits(Own[Word] & ~Common[Word]);
  }
  return Score;
}

EFIAPI VOID AccumulateCommonFeatures(VOID*) {
  UINT32 Own[FeatureWordCount];
  CollectFeatureWords(Own);
  SpinLockAcquire(&SelectionLock);
  for (UINTN Word = 0; Word < FeatureWordCount; Word++) {
    CommonFeatures[Word] &= Own[Word];
  }
  SpinLockRelease(&SelectionLock);
}

// A lower score wins; an equal one is decided by the signature, then by the APIC ID.
EFIAPI VOID CompareCandidate(VOID* MpServices) {
  EFI_MP_SERVICES_PROTOCOL* Services = static_cast<EFI_MP_SERVICES_PROTOCOL*>(MpServices);
  UINTN Number = 0;
  if (Services == nullptr || EFI_ERROR(Services->WhoAmI(Services, &Number))) {
    return;
  }
  UINT32 Own[FeatureWordCount];
  CollectFeatureWords(Own);
  SpinLockAcquire(&SelectionLock);
  UINT32 Score = FeatureScore(Own, CommonFeatures);
  if (Score < BestScore) {
    BestScore = Score;
    RecordCandidate(Number, &BestCandidate);
  } else if (Score == BestScore) {
    SelectionCandidate Mine;
    RecordCandidate(Number, &Mine);
    if (Mine.Signature < BestCandidate.Signature ||
        (Mine.Signature == BestCandidate.Signature && Mine.ApicId < BestCandidate.ApicId)) {
      BestCandidate = Mine;
    }
  }
  SpinLockRelease(&SelectionLock);
}

namespace {

// SelectionTimeoutMicroseconds bounds each AP's silence, not the whole queue, so that a healthy AP
// waiting its turn behind slow ones is not given up. The call hands the step to the first AP and
// returns at its first poll; the BSP then carries the step on, each AP having the bound from the
// moment the one before it finished. EFI_TIMEOUT, the step left pending, once an AP overruns it.
EFI_STATUS RunSelectionStep(EFI_MP_SERVICES_PROTOCOL* MpServices, EFI_AP_PROCEDURE Procedure) {
  EFI_STATUS Status = MpServices->StartupAllAPs(MpServices, Procedure, TRUE, nullptr,
                                                ApPollMicroseconds, MpServices, nullptr);
  if (Status == EFI_TIMEOUT && DriveStepWhileApsAnswer(SelectionTimeoutMicroseconds)) {
    return EFI_SUCCESS;
  }
  return Status;
}

} // namespace

// The switch to the chosen processor goes through the interface's SwitchBSP.
EFI_STATUS SelectBsp(EFI_MP_SERVICES_PROTOCOL* MpServices) {
  UINTN Me = 0;
  EFI_STATUS Status = MpServices->WhoAmI(MpServices, &Me);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  RecordCandidate(Me, &BestCandidate);
  UINT32 Own[FeatureWordCount];
  CollectFeatureWords(CommonFeatures);
  for (UINTN Word = 0; Word < FeatureWordCount; Word++) {
    Own[Word] = CommonFeatures[Word];
  }
  Status = RunSelectionStep(MpServices, AccumulateCommonFeatures);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  BestScore = FeatureScore(Own, CommonFeatures);
  Status = RunSelectionStep(MpServices, CompareCandidate);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT64 Chosen = PlatformByte(PlatformBspReselectOffset) == PlatformBspReselectValue
                      ? BestCandidate.ProcessorNumber
                      : Me;
  if (Chosen != Me) {
    return MpServices->SwitchBSP(MpServices, Chosen, TRUE);
  }
  return Status;
}
