// Boot, runtime and DXE services belong to the BSP. Each service checks the calling processor, and
// a call from another processor (an AP running driver code that should not call firmware) is a
// failed check and ends the run, before the service touches any of its state.
#pragma once

#include <stdint.h>

void RecordBootstrapProcessor();
// The APIC ID of the processor the firmware treats as the BSP.
uint32_t BootstrapProcessorId();
// While a BSP switch to this processor is in progress, its service calls are the BSP's too; the
// next RecordBootstrapProcessor (made on the new BSP once the switch returned) ends that.
void ExpectBootstrapProcessorSwitch(uint32_t NewApicId);
void RequireBootstrapProcessor(const char* Service);
