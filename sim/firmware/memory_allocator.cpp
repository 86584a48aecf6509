// Pages come from coalesced free runs of the memory ranges, highest address first, as a DXE core
// hands them out. Pool is carved from arenas of pages kept per memory type; large pool requests get
// pages of their own. Freed pool space is not reused, so a stale pointer keeps pointing at what it
// pointed at and never at someone else's data.
//
// UEFI promises pool 8-byte aligned and nothing more. Every block here starts 8 bytes past a
// 16-byte boundary (a DXE core's pool header does the same to it), so code that relies on more,
// such as an FXSAVE area or a 16-byte-aligned record in pool, fails here as it would on a board.
#include "sim/firmware/memory_allocator.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint64_t kBelow4G = 0x100000000ull;
constexpr uint64_t kArenaPages = 16;
constexpr uint64_t kLargePool = 0x4000; // bigger requests get pages of their own
// Blocks are sized in 16-byte units from an arena start 8 bytes past a 16-byte boundary, so that
// each block's address is 8 modulo 16.
constexpr uint64_t kPoolGranule = 16;
constexpr uint64_t kPoolOffset = 8;

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The exclusive page-aligned end that an allocation ending at or below max (inclusive) may have.
uint64_t LimitFromMaxAddress(uint64_t max) {
  if (max >= UINT64_MAX - kPageMask) {
    return UINT64_MAX & ~kPageMask;
  }
  return (max + 1) & ~kPageMask;
}

} // namespace

MemoryAllocator::MemoryAllocator(const std::vector<MemoryRange>& ranges,
                                 std::vector<Allocation>& allocations, uint64_t fail_allocation_n,
                                 int pool_fill)
    : allocations_(allocations), fail_allocation_n_(fail_allocation_n), pool_fill_(pool_fill) {
  for (const MemoryRange& range : ranges) {
    uint64_t base = AlignUp(range.base, EFI_PAGE_SIZE);
    uint64_t end = (range.base + range.length) & ~kPageMask;
    if (range.base < kPhysicalBase || range.base + range.length > kPhysicalLimit) {
      throw std::invalid_argument("a firmware memory range lies outside the physical memory");
    }
    if (end > base) {
      Release(base, (end - base) / EFI_PAGE_SIZE);
    }
  }
}

bool MemoryAllocator::ValidType(EFI_MEMORY_TYPE type) {
  // OEM (0x70000000-0x7FFFFFFF) and OS (0x80000000 and up) types are allowed; conventional and
  // persistent memory are not types one allocates.
  if (type >= 0x70000000u) {
    return true;
  }
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

bool MemoryAllocator::NextAllocationFails() {
  ++allocation_count_;
  return fail_allocation_n_ != 0 && allocation_count_ == fail_allocation_n_;
}

uint64_t MemoryAllocator::FindHighest(uint64_t pages, uint64_t limit) const {
  uint64_t size = pages * EFI_PAGE_SIZE;
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    uint64_t top = std::min(it->second, limit);
    if (top > it->first && top - it->first >= size) {
      return top - size;
    }
  }
  return 0;
}

bool MemoryAllocator::IsFree(uint64_t base, uint64_t pages) const {
  auto it = free_.upper_bound(base);
  if (it == free_.begin()) {
    return false;
  }
  --it;
  return base + pages * EFI_PAGE_SIZE <= it->second;
}

void MemoryAllocator::Take(uint64_t base, uint64_t pages) {
  auto it = std::prev(free_.upper_bound(base));
  uint64_t run_base = it->first, run_end = it->second, end = base + pages * EFI_PAGE_SIZE;
  free_.erase(it);
  if (run_base < base) {
    free_[run_base] = base;
  }
  if (end < run_end) {
    free_[end] = run_end;
  }
}

void MemoryAllocator::Release(uint64_t base, uint64_t pages) {
  uint64_t end = base + pages * EFI_PAGE_SIZE;
  auto next = free_.find(end);
  if (next != free_.end()) {
    end = next->second;
    free_.erase(next);
  }
  auto it = free_.lower_bound(base);
  if (it != free_.begin() && std::prev(it)->second == base) {
    std::prev(it)->second = end;
    return;
  }
  free_[base] = end;
}

EFI_STATUS MemoryAllocator::AllocatePages(EFI_ALLOCATE_TYPE kind, EFI_MEMORY_TYPE type,
                                          uint64_t pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || kind > AllocateAddress || !ValidType(type) || pages == 0 ||
      pages > (UINT64_MAX >> EFI_PAGE_SHIFT)) {
    return EFI_INVALID_PARAMETER;
  }
  if (NextAllocationFails()) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t base = 0;
  if (kind == AllocateAddress) {
    base = *memory;
    if ((base & kPageMask) != 0 || !IsFree(base, pages)) {
      return EFI_NOT_FOUND;
    }
  } else {
    uint64_t limit = LimitFromMaxAddress(kind == AllocateMaxAddress ? *memory : kBelow4G - 1);
    base = FindHighest(pages, limit);
    if (base == 0) {
      return EFI_OUT_OF_RESOURCES;
    }
  }
  Take(base, pages);
  page_blocks_[base] = {pages, type};
  allocations_.push_back({base, pages * EFI_PAGE_SIZE, type, false});
  *memory = base;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryAllocator::FreePages(EFI_PHYSICAL_ADDRESS memory, uint64_t pages) {
  if ((memory & kPageMask) != 0 || pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // Only whole allocations are given back; anything else was not allocated with AllocatePages.
  auto block = page_blocks_.find(memory);
  if (block == page_blocks_.end() || block->second.pages != pages) {
    return EFI_NOT_FOUND;
  }
  page_blocks_.erase(block);
  Release(memory, pages);
  MarkFreed(memory, false);
  return EFI_SUCCESS;
}

void MemoryAllocator::MarkFreed(uint64_t address, bool pool) {
  for (auto it = allocations_.rbegin(); it != allocations_.rend(); ++it) {
    if (it->pool == pool && !it->freed && it->address == address) {
      it->freed = true;
      return;
    }
  }
}

uint64_t MemoryAllocator::AllocateFirmwarePages(uint64_t pages, EFI_MEMORY_TYPE) {
  uint64_t base = FindHighest(pages, kBelow4G);
  if (base != 0) {
    Take(base, pages);
  }
  return base;
}

uint64_t MemoryAllocator::ReserveFirmwareRange(uint64_t base, uint64_t pages) {
  uint64_t taken = 0;
  for (uint64_t page = 0; page < pages; page++) {
    const uint64_t address = base + page * EFI_PAGE_SIZE;
    if (IsFree(address, 1)) {
      Take(address, 1);
      taken++;
    }
  }
  return taken;
}

uint64_t MemoryAllocator::PlacePool(EFI_MEMORY_TYPE type, uint64_t size) {
  uint64_t need = AlignUp(size == 0 ? 1 : size, kPoolGranule);
  if (need > kLargePool) {
    uint64_t pages = AlignUp(need + kPoolOffset, EFI_PAGE_SIZE) / EFI_PAGE_SIZE;
    uint64_t base = AllocateFirmwarePages(pages, type);
    if (base == 0) {
      return 0;
    }
    large_pool_pages_[base + kPoolOffset] = pages;
    return base + kPoolOffset;
  }
  PoolArena& arena = arenas_[type];
  if (arena.end - arena.next < need) {
    uint64_t base = AllocateFirmwarePages(kArenaPages, type);
    if (base == 0) {
      return 0;
    }
    arena = {base + kPoolOffset, base + kArenaPages * EFI_PAGE_SIZE};
  }
  uint64_t address = arena.next;
  arena.next += need;
  return address;
}

EFI_STATUS MemoryAllocator::AllocatePool(EFI_MEMORY_TYPE type, uint64_t size, void** buffer) {
  if (buffer == nullptr || !ValidType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  if (NextAllocationFails()) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint64_t address = PlacePool(type, size);
  if (address == 0) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (pool_fill_ >= 0) {
    std::memset(reinterpret_cast<void*>(address), pool_fill_, size);
  }
  pool_blocks_.insert(address);
  allocations_.push_back({address, size, type, true});
  *buffer = reinterpret_cast<void*>(address);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryAllocator::FreePool(void* buffer) {
  auto block = pool_blocks_.find(reinterpret_cast<uint64_t>(buffer));
  if (buffer == nullptr || block == pool_blocks_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  MarkFreed(*block, true);
  auto large = large_pool_pages_.find(*block);
  if (large != large_pool_pages_.end()) {
    Release(large->first & ~kPageMask, large->second);
    large_pool_pages_.erase(large);
  }
  pool_blocks_.erase(block);
  return EFI_SUCCESS;
}

uint64_t MemoryAllocator::FreeBytes() const {
  uint64_t total = 0;
  for (const auto& [base, end] : free_) {
    total += end - base;
  }
  return total;
}

} // namespace sim
