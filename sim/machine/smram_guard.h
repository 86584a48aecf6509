// SMRAM as the processor sees it from outside system-management mode: while a region is closed,
// no access may reach it. The guard makes a closed region inaccessible host memory
// (PROT_NONE), so that any read or write of it by driver or simulator code stops the run at
// once with one line naming the address and the processor, instead of reading what SMM keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

struct SmramRange {
  uint64_t base;
  uint64_t size; // both page-aligned, inside simulated physical memory
};

// The most regions an SMRAM map may have (the guard keeps them in a fixed table that its
// signal handler can read).
constexpr size_t kMaxSmramRegions = 16;

// Guards these ranges, all closed, replacing what was guarded before. Installs the fault handler
// the first time; a fault outside closed SMRAM goes on to the handler that was there before.
void GuardSmram(const std::vector<SmramRange>& ranges);
// Opens or closes one guarded range (its index in the list given to GuardSmram).
void SetSmramAccessible(size_t index, bool accessible);
bool SmramAccessible(size_t index);
// Makes every guarded range ordinary memory again and forgets them (power-off).
void ReleaseSmram();

// While it lives, every guarded range is accessible: for the SMI handler, which runs in SMM, and
// for the simulator's own report. Restores each range's state when it ends.
class SmramOpenForSmm {
public:
  SmramOpenForSmm();
  ~SmramOpenForSmm();
  SmramOpenForSmm(const SmramOpenForSmm&) = delete;
  SmramOpenForSmm& operator=(const SmramOpenForSmm&) = delete;

private:
  std::vector<bool> was_open_;
};

} // namespace sim
