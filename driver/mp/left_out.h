// The processors the MP start-up leaves out, and the platform count it caps. Each is reported with
// a status code when it is found, and kept here for whoever reads the start-up's results.
#pragma once

#include "driver/uefi/base_types.h"

// Why a processor was left out.
constexpr UINT32 LeftOutNoApTableEntry = 1; // its APIC ID is 64 or more
constexpr UINT32 LeftOutNoNumber = 2;       // the numbers, blocks or stack slots ran out

struct LeftOutProcessor {
  UINT32 ApicId;
  UINT32 Reason;
};

constexpr UINTN LeftOutListSize = 256;
// APIC ID of a processor whose ID the wake-up buffer's map has no bit for.
constexpr UINT32 LeftOutUnknownApicId = 0xFFFFFFFF;

extern LeftOutProcessor LeftOutProcessors[LeftOutListSize];
extern UINT32 LeftOutCount;    // entries of LeftOutProcessors
extern UINT32 LeftOutUnlisted; // left out beyond the list's room
// The product of the platform's four counts when it is above what the data describes (the
// maximum is then capped at 64), else 0.
extern UINT64 PlatformCountCapped;

// Forgets what an earlier start-up left out.
VOID ClearLeftOut();
// Keeps the processor in the list (or counts it beyond) and reports it: a minor disabling error
// whose instance is its APIC ID.
VOID RecordLeftOut(UINT32 ApicId, UINT32 Reason);
// What the counting wake-up left in the buffer's left-out map and count: each processor whose
// APIC ID has no ApTable entry.
VOID CollectLeftOutFromBuffer(UINT64 Buffer);
