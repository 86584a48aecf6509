// MTRR address masks from the platform's physical-address width. Not built yet: the call of the
// start-up sequence does nothing so far.
#include "driver/mtrr/mtrr_model.h"

VOID InitMtrrAddressMasks() {}
