// Pages and pool from the firmware's memory ranges, as the boot services hand them out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "driver/uefi/boot_services.h"
#include "sim/firmware/firmware.h"

namespace sim {

class MemoryAllocator {
public:
  // ranges: the usable RAM; allocations: where every service allocation is recorded.
  MemoryAllocator(const std::vector<MemoryRange>& ranges, std::vector<Allocation>& allocations,
                  uint64_t fail_allocation_n, int pool_fill);

  // The boot services' checks and results; each call is one allocation for fault injection.
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE kind, EFI_MEMORY_TYPE type, uint64_t pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, uint64_t pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void** buffer);
  EFI_STATUS FreePool(void* buffer);

  // Memory the firmware itself keeps (microcode copies, ...): not a service allocation, so it is
  // neither recorded nor counted. Returns 0 when nothing fits.
  uint64_t AllocateFirmwarePages(uint64_t pages, EFI_MEMORY_TYPE type);
  // Takes the free pages of [base, base + pages × 4096) out of what is handed out, for memory the
  // platform keeps from power-on (SMRAM, the extended BIOS data area). Returns the pages taken.
  uint64_t ReserveFirmwareRange(uint64_t base, uint64_t pages);

  uint64_t allocation_count() const { return allocation_count_; }
  uint64_t FreeBytes() const;

private:
  struct PageBlock {
    uint64_t pages;
    EFI_MEMORY_TYPE type;
  };
  struct PoolArena {
    uint64_t next;
    uint64_t end;
  };

  static bool ValidType(EFI_MEMORY_TYPE type);
  bool NextAllocationFails();
  // Highest free page-aligned run of `pages` pages whose end is at or below limit (exclusive).
  uint64_t FindHighest(uint64_t pages, uint64_t limit) const;
  bool IsFree(uint64_t base, uint64_t pages) const;
  void Take(uint64_t base, uint64_t pages);
  void Release(uint64_t base, uint64_t pages);
  uint64_t PlacePool(EFI_MEMORY_TYPE type, uint64_t size);
  void MarkFreed(uint64_t address, bool pool);

  std::map<uint64_t, uint64_t> free_;             // base → end of each free run, coalesced
  std::map<uint64_t, PageBlock> page_blocks_;     // live service page allocations by base
  std::set<uint64_t> pool_blocks_;                // addresses of live pool
  std::map<uint64_t, uint64_t> large_pool_pages_; // pool with pages of its own: address → pages
  std::map<EFI_MEMORY_TYPE, PoolArena> arenas_;
  std::vector<Allocation>& allocations_;
  uint64_t fail_allocation_n_;
  int pool_fill_;
  uint64_t allocation_count_ = 0;
};

} // namespace sim
