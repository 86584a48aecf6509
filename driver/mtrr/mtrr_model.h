// The MTRR register model.
#pragma once

#include "driver/uefi/base_types.h"

VOID InitMtrrAddressMasks();
