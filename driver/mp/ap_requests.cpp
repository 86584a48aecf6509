// The per-AP request records of the MP services.
#include "driver/mp/ap_requests.h"

ApRequest* ApRequestOf(UINT64 ProcessorNumber) {
  if (ProcessorNumber >= MaximumCpus) {
    return nullptr;
  }
  return &ApRequests[ProcessorNumber];
}

VOID EndApRequest(UINT64 ProcessorNumber) {
  ApRequest* Request = ApRequestOf(ProcessorNumber);
  if (Request != nullptr) {
    Request->Kind = ApRequestNone;
    Request->HandedOver = FALSE;
    // Only the handle is dropped: the event is neither signalled nor closed here.
    Request->WaitEvent = nullptr;
  }
}
