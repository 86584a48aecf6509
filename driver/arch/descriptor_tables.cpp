// IDT set-up. The IDT, the interrupt stubs and the common entry are not built yet: these calls of
// the start-up sequence do nothing so far.
#include "driver/arch/descriptor_tables.h"

VOID* ExternalVectorTable[InterruptVectorCount];

VOID SetInterruptTablePointer(VOID**) {}

VOID BuildIdt() {}
