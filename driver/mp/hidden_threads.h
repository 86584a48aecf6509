// A secondary thread while the platform leaves secondary threads off is reported not enabled,
// and the MP services hand it no procedure of a caller's (StartupAllAPs lists it as failed,
// StartupThisAP refuses it, SwitchBSP does not hand it the role). The driver's own steps on every
// processor (feature programming, the BSP selection, MTRR synchronisation) still reach it: they
// call the MP services with DriverOwnDispatch set.
#pragma once

#include "driver/uefi/base_types.h"

extern BOOLEAN DriverOwnDispatch;
BOOLEAN HiddenFromCallers(UINT64 ProcessorNumber);
