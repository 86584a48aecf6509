// Which request of the MP services each AP takes part in. Every operation and timer notification
// that reads or writes these runs on the BSP, so they need no lock. They live outside MpSystemData:
// the S3 resume path has no use for them.
#pragma once

#include "driver/mp/mp_system_data.h"

enum ApRequestKind : UINT8 {
  ApRequestNone = 0,
  ApRequestAllAps,            // a StartupAllAPs, blocking or carried on by its timer
  ApRequestThisAp,            // a StartupThisAP whose caller still waits
  ApRequestThisApInBackground // a timed-out StartupThisAP, collected by its timer
};

struct ApRequest {
  UINT8 Kind;
  // The procedure has been handed to the AP in this request: it is never woken for it again, even
  // while it still shows CpuStateReady, since a second INIT would reset it in the middle of the
  // procedure.
  BOOLEAN HandedOver;
  // The caller's event of a timed-out StartupThisAP, signalled when its timer collects the AP.
  EFI_EVENT WaitEvent;
};

extern ApRequest ApRequests[MaximumCpus];

// A timed-out StartupAllAPs whose timer still carries it on.
extern BOOLEAN AllApsInBackground;

// The request record of processor n, or null when it has none.
ApRequest* ApRequestOf(UINT64 ProcessorNumber);
// The AP takes part in nothing any more.
VOID EndApRequest(UINT64 ProcessorNumber);
