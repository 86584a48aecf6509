// Physical addresses are host addresses: the range is reserved without backing (MAP_NORESERVE), so
// only the pages the driver and the firmware touch cost memory.
#include "sim/machine/physical_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sim/machine/machine.h"
#include "sim/machine/smram_guard.h"

namespace sim {
namespace {

void* const kBase = reinterpret_cast<void*>(kPhysicalBase);
constexpr size_t kSize = kPhysicalLimit - kPhysicalBase;

void Reserve() {
  void* got = mmap(kBase, kSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (got != kBase) {
    std::fprintf(stderr,
                 "sim: cannot reserve physical memory [%#llx, %#llx) at its host address: %s\n",
                 static_cast<unsigned long long>(kPhysicalBase),
                 static_cast<unsigned long long>(kPhysicalLimit),
                 got == MAP_FAILED ? std::strerror(errno) : "mapped elsewhere");
    std::abort();
  }
}

} // namespace

bool Machine::IsMemory(uint64_t address, uint64_t size) {
  return address >= kPhysicalBase && address <= kPhysicalLimit && size <= kPhysicalLimit - address;
}

void PowerOnPhysicalMemory() {
  static std::once_flag reserved;
  std::call_once(reserved, Reserve);
  // SMRAM closed by an earlier power-on is ordinary memory until a firmware guards it again.
  ReleaseSmram();
  // A private anonymous page dropped with MADV_DONTNEED reads back as zeros.
  if (madvise(kBase, kSize, MADV_DONTNEED) != 0) {
    std::fprintf(stderr, "sim: cannot clear physical memory: %s\n", std::strerror(errno));
    std::abort();
  }
}

} // namespace sim
