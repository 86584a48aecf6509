// The driver's string pack, registered with the Framework HII database at start-up.
#pragma once

#include "driver/uefi/base_types.h"

// The pack to register, or null when the driver has none.
const VOID* DriverStringPack();
