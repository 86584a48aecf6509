// The processors the MP start-up leaves out.
#include "driver/mp/left_out.h"

#include "driver/core/service_layer.h"
#include "driver/core/status_codes.h"
#include "driver/mp/shared_field.h"
#include "driver/mp/wake_up_buffer.h"
#include "driver/uefi/guids.h"

VOID ClearLeftOut() {
  LeftOutCount = 0;
  LeftOutUnlisted = 0;
}

VOID RecordLeftOut(UINT32 ApicId, UINT32 Reason) {
  if (LeftOutCount < LeftOutListSize) {
    LeftOutProcessors[LeftOutCount] = LeftOutProcessor{ApicId, Reason};
    LeftOutCount++;
  } else {
    LeftOutUnlisted++;
  }
  ReportCpuStatusCode(CpuErrorMinor, CpuDisabledError, ApicId, &EFI_STANDARD_CALLER_ID_GUID,
                      nullptr);
}

// The IDs below 64 have ApTable entries, so their bits are never set.
VOID CollectLeftOutFromBuffer(UINT64 Buffer) {
  const WakeUpBufferPage* Page = reinterpret_cast<const WakeUpBufferPage*>(Buffer);
  for (UINT32 Id = ApTableEntryCount; Id < LeftOutMapBits; Id++) {
    if ((ReadSharedBytes(&Page->LeftOutMap[Id / 8], 1) >> (Id % 8)) & 1) {
      RecordLeftOut(Id, LeftOutNoApTableEntry);
    }
  }
  // A count written by the processors themselves: outside input, bounded by what is reported.
  UINT32 Beyond = ReadShared32(&Page->LeftOutBeyondMap);
  for (UINT32 Seen = 0; Seen < Beyond && Seen < LeftOutMapBits; Seen++) {
    RecordLeftOut(LeftOutUnknownApicId, LeftOutNoApTableEntry);
  }
}
