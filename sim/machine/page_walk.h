// The translation of a linear address through 4-level page tables, as a processor in long mode
// walks them for one access: the page-fault conditions of the paging structures (an entry not
// present, a reserved bit set, a fetch from an execute-disabled page, a write to a read-only page
// with CR0.WP set) and the physical address otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

enum class PageAccess { kRead, kWrite, kFetch };

struct PageTranslation {
  bool modelled = false; // false: CR3 names no simulated memory, so nothing was walked
  std::string fault;     // why the access takes a page fault; empty when it does not
  uint64_t physical = 0;
};

// Walks the tables at the processor's CR3 (4-level paging, supervisor access, CR4.PKE and SMEP
// clear, as the start-up code leaves them). Where CR3 does not name simulated memory the tables
// are not modelled and the walk is not done. A paging structure that lies outside simulated memory
// is named in the fault.
PageTranslation TranslateLinear(const Processor& cpu, uint64_t linear, PageAccess access);

} // namespace sim
