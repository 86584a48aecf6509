// Page tables for the emulated processor that runs the start-up code.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/emulated_page_tables.h"

#include <cstring>

#include "sim/machine/machine.h"

namespace sim {
namespace {

// Stand-in identity tables for the first 4 GiB in 2 MiB pages, placed in emulator memory below
// simulated memory (which starts at kPhysicalBase): four directories, and a directory pointer
// table for the 4-level form.
constexpr uint64_t kStandInDirectories[] = {0x1000, 0x6000};
constexpr size_t kMostTablePages = 4096;
constexpr uint64_t kPresentWritable = kEntryPresent | kEntryWritable;

void Write64(UnicornEngine& engine, uint64_t address, uint64_t value) {
  engine.Write(address, &value, sizeof value);
}

// Four directories of 2 MiB pages for the first 4 GiB, on pages that hold nothing else: the page
// after them, for a directory pointer table, is not CR3's either.
uint64_t InstallStandInDirectories(UnicornEngine& engine, uint64_t cr3_page) {
  uint64_t directories = kStandInDirectories[0];
  if (cr3_page >= directories && cr3_page < directories + 5 * kPageTableSize) {
    directories = kStandInDirectories[1];
  }
  engine.Map(directories, 4 * kPageTableSize);
  for (uint64_t d = 0; d < 4; ++d) {
    for (uint64_t entry = 0; entry < kEntriesPerPageTable; ++entry) {
      Write64(engine, directories + d * kPageTableSize + 8 * entry,
              IdentityDirectoryEntry(d, entry));
    }
  }
  return directories;
}

// The firmware's own tables, where CR3 names simulated memory: every table page reachable from
// it, since the engine's page walk does not ask for pages it lacks. The engine cannot set
// EFER.NXE, so under NXE its copies lose the execute-disable bits, which would be reserved bits
// to it; the simulator's own page walk still checks them.
void CopyTableTree(UnicornEngine& engine, uint64_t table, int level, bool no_execute,
                   size_t& pages) {
  if (pages >= kMostTablePages || !Machine::IsMemory(table, kPageTableSize) ||
      engine.IsMapped(table)) {
    return;
  }
  engine.CopyFromPhysical(table, kPageTableSize);
  ++pages;
  for (uint64_t entry = 0; entry < kEntriesPerPageTable; ++entry) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(table + 8 * entry), sizeof value);
    if (no_execute && (value & kExecuteDisable) != 0) {
      Write64(engine, table + 8 * entry, value & ~kExecuteDisable);
    }
    if (level > 1 && (value & kEntryPresent) != 0 &&
        (level == 4 || (value & kEntryLargePage) == 0)) {
      CopyTableTree(engine, value & kEntryAddressMask, level - 1, no_execute, pages);
    }
  }
}

} // namespace

// The 16-bit engine walks tables in the PAE format while LME stays clear in it: a directory
// pointer table at CR3.
void InstallStandInPaeTables(UnicornEngine& engine, uint64_t cr3) {
  const uint64_t table = cr3 & ~0x1Full;
  const uint64_t directories = InstallStandInDirectories(engine, table & ~(kPageTableSize - 1));
  engine.Map(table, 32);
  for (uint64_t d = 0; d < 4; ++d) {
    Write64(engine, table + 8 * d, (directories + d * kPageTableSize) | 1);
  }
}

// In the 64-bit engine: a PML4 at CR3 whose first entry names a directory pointer table.
void InstallStandIn4LevelTables(UnicornEngine& engine, uint64_t cr3) {
  const uint64_t pml4 = cr3 & kEntryAddressMask;
  const uint64_t directories = InstallStandInDirectories(engine, pml4);
  const uint64_t pointers = directories + 4 * kPageTableSize;
  engine.Map(pml4, kPageTableSize);
  engine.Map(pointers, kPageTableSize);
  Write64(engine, pml4, pointers | kPresentWritable);
  for (uint64_t d = 0; d < 4; ++d) {
    Write64(engine, pointers + 8 * d, (directories + d * kPageTableSize) | kPresentWritable);
  }
}

bool CopyPageTables(UnicornEngine& engine, uint64_t cr3, bool no_execute) {
  const uint64_t pml4 = cr3 & kEntryAddressMask;
  if (!Machine::IsMemory(pml4, kPageTableSize)) {
    return false;
  }
  size_t pages = 0;
  CopyTableTree(engine, pml4, 4, no_execute, pages);
  return true;
}

} // namespace sim
