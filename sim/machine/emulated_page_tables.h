// Page tables for the emulated processor that runs the start-up code (startup_check.h). Its page
// walk reads the tables without asking for pages it lacks, so they are in its memory before paging
// goes on: the firmware's own where CR3 names simulated memory, else identity tables of its own
// for the first 4 GiB in 2 MiB pages, on pages below simulated memory.
#pragma once

#include <cstdint>

#include "sim/machine/unicorn_engine.h"

namespace sim {

// Identity tables in the PAE format, a directory pointer table at CR3: the form a 16-bit engine
// walks, since LME stays clear in it.
void InstallStandInPaeTables(UnicornEngine& engine, uint64_t cr3);
// Identity tables in the 4-level form, a PML4 at CR3.
void InstallStandIn4LevelTables(UnicornEngine& engine, uint64_t cr3);
// Copies every table page reachable from CR3 (at most 4096) when CR3 names simulated memory;
// false when it does not. The engine cannot set EFER.NXE, so with no_execute its copies lose the
// execute-disable bits, which would be reserved bits to it.
bool CopyPageTables(UnicornEngine& engine, uint64_t cr3, bool no_execute);

} // namespace sim
