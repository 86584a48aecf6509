// The state in which the DXE phase hands the BSP to a driver: 64-bit long mode as the processor
// manuals define it and as UEFI requires of x64 platforms (paging on, memory identity-mapped, SSE
// usable).
#pragma once

#include "sim/machine/machine.h"

namespace sim {

// CR0 with PE, MP, ET, NE and PG (0x80000033), caching on; CR4 with PAE, OSFXSR and OSXMMEXCPT
// (0x620); EFER with LME and LMA on top of what the processor's profile gives. CR3 is left as it
// is: the firmware model builds the page tables in its memory and sets it (docs/simulator.md).
void EnterFirmwareHandOverState(Processor& bsp);

} // namespace sim
