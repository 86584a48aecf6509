// Which MTRRs each AP holds. The BSP's MTRRs reach the APs through MtrrSaveRecord; each save for
// the APs starts a new generation of the record, and each processor notes the generation it last
// loaded. An AP that could not take a change when it was made (busy with a procedure, disabled,
// or waiting in a request) loads the current record before it next runs a procedure, and again
// before it reports a procedure finished, so that no procedure starts on MTRRs the BSP no longer
// has.
#pragma once

#include "driver/arch/primitives.h"
#include "driver/mp/mp_system_data.h"
#include "driver/uefi/base_types.h"
#include "driver/uefi/protocols/mp_services.h"

// The record and its generation change together under the lock, and an AP loads the record under
// it: a save by the BSP never lands in the middle of a load.
extern SPIN_LOCK MtrrRecordLock;
extern UINT64 MtrrRecordGeneration;
// The generation each processor last loaded. Every processor holds the MTRRs of generation 0, the
// ones saved before the APs started.
extern UINT64 LoadedMtrrGeneration[MaximumCpus];

// On the BSP: saves its MTRRs for the APs as a new generation.
VOID SaveMtrrsForAps();
// On an AP: loads the saved MTRRs unless it holds the current generation already.
VOID BringOwnMtrrsCurrent(UINT64 ProcessorNumber);
// Whether the processor holds the MTRRs last saved for the APs.
BOOLEAN HoldsCurrentMtrrs(UINT64 ProcessorNumber);
// The procedure handed to a free AP for a change: BringOwnMtrrsCurrent on the calling AP.
EFIAPI VOID LoadCurrentMtrrs(VOID* Argument);
// On the BSP, by a caller that holds the MP services: saves its MTRRs; every enabled AP that is
// free takes them now, one at a time, waiting as long as it takes; every other AP takes them
// before it next runs a procedure. An AP running a procedure keeps the old ones until it returns:
// it is reported with a minor error status code (instance: its processor number).
VOID HandMtrrsToAps();
