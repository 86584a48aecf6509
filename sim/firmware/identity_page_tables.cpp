// The page tables the DXE phase runs on: the first 4 GiB identity-mapped with 2 MiB pages, as
// firmware that enters long mode commonly leaves them (one PML4, one directory pointer table and
// four page directories). The pages are the firmware's own boot-services data; the BSP's CR3 names
// the PML4.
#include <cstring>

#include "sim/firmware/firmware.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/machine/architectural_constants.h"
#include "sim/machine/machine.h"
#include "sim/scenario/scenario_error.h"

namespace sim {
namespace {

constexpr uint64_t kIdentityTablePages = 6; // PML4, directory pointer table, four directories
constexpr uint64_t kIdentityDirectories = 4;
constexpr uint64_t kTablePresentWritable = kEntryPresent | kEntryWritable;

void WriteTableEntry(uint64_t table, uint64_t index, uint64_t value) {
  std::memcpy(reinterpret_cast<void*>(table + 8 * index), &value, sizeof value);
}

} // namespace

void Firmware::LeaveIdentityPageTables() {
  const uint64_t base = memory_->AllocateFirmwarePages(kIdentityTablePages, EfiBootServicesData);
  if (base == 0) {
    throw ScenarioError("machine.memory",
                        "the memory map has no room for the firmware's page tables");
  }
  std::memset(reinterpret_cast<void*>(base), 0, kIdentityTablePages * EFI_PAGE_SIZE);
  const uint64_t pml4 = base, pointers = base + EFI_PAGE_SIZE;
  const uint64_t directories = pointers + EFI_PAGE_SIZE;
  WriteTableEntry(pml4, 0, pointers | kTablePresentWritable);
  for (uint64_t d = 0; d < kIdentityDirectories; ++d) {
    const uint64_t directory = directories + d * EFI_PAGE_SIZE;
    WriteTableEntry(pointers, d, directory | kTablePresentWritable);
    for (uint64_t entry = 0; entry < kEntriesPerPageTable; ++entry) {
      WriteTableEntry(directory, entry, IdentityDirectoryEntry(d, entry));
    }
  }
  machine_.bsp_processor().cr3 = pml4;
}

} // namespace sim
