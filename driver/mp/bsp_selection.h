// The BSP selection: every processor's feature words against the set all of them share. The
// processor with the fewest features beyond the common set, then the lowest selection signature,
// then the lowest APIC ID, is the one the platform wants as BSP.
#pragma once

#include "driver/arch/primitives.h"
#include "driver/uefi/protocols/mp_services.h"

constexpr UINTN FeatureWordCount = 6;
// Time each selection step gives the APs.
constexpr UINTN SelectionTimeoutMicroseconds = 100000;

struct SelectionCandidate {
  UINT64 ProcessorNumber;
  UINT32 ApicId;
  UINT32 Signature;
};

// The BSP selection after every AP has started.
EFI_STATUS SelectBsp(EFI_MP_SERVICES_PROTOCOL* MpServices);

extern SelectionCandidate BestCandidate;
extern UINT32 BestScore;
extern UINT32 CommonFeatures[FeatureWordCount];
extern SPIN_LOCK SelectionLock;

// The platform's six feature words, in the order the selection compares them.
VOID CollectFeatureWords(UINT32* Words);
VOID RecordCandidate(UINT64 ProcessorNumber, SelectionCandidate* Candidate);
UINT32 FeatureScore(const UINT32* Own, const UINT32* Common);
UINT32 CountBits(UINT32 Value);

// The AP steps of the selection. AccumulateCommonFeatures does not use its argument;
// CompareCandidate takes the MP services interface.
EFIAPI VOID AccumulateCommonFeatures(VOID* Argument);
EFIAPI VOID CompareCandidate(VOID* MpServices);
