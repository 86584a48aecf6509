// The BSP's bounded wait for APs that report progress through a count.
#include "driver/core/service_layer.h"
#include "driver/mp/mp_startup.h"

// The BSP stalls between reads rather than spinning, so that the bound is kept by the firmware's
// own stall whatever the time-stamp counter does. A count that moves restarts the silence.
UINT64 WaitForProgress(UINT64 (*Count)(const VOID* Context), const VOID* Context, UINT64 Expected,
                       UINT64 SilenceMicroseconds) {
  UINT64 Seen = Count(Context);
  UINT64 Silent = 0;
  while (Seen < Expected && Silent < SilenceMicroseconds) {
    StallMicroseconds(ApStartupPollMicroseconds);
    UINT64 Now = Count(Context);
    Silent = Now != Seen ? 0 : Silent + ApStartupPollMicroseconds;
    Seen = Now;
  }
  return Seen;
}
