// The start-up GCD refresh. Not built yet: it changes nothing and succeeds.
#include "driver/mtrr/gcd_refresh.h"

UINT8 GcdSyncPending = 1;

EFI_STATUS RefreshGcdFromMtrrs() {
  return EFI_SUCCESS;
}
