// The SMRAM map and the SMM access protocol over it, and SMRAM pool. Each region starts closed
// (or locked) and is guarded: while it is closed no code outside SMM may touch it. SMRAM pool is
// handed out region by region, upwards, in 16-byte units, and never given back; it writes nothing
// into SMRAM, which stays closed while the pool is carved.
#include "sim/firmware/smm_model.h"

#include <stdexcept>

#include "sim/firmware/gcd_map.h"
#include "sim/firmware/memory_allocator.h"
#include "sim/firmware/services.h"
#include "sim/machine/smram_guard.h"

namespace sim {

namespace {

// Carving works in multiples of this, so an address handed out is 16-byte aligned whenever its
// region's base is, and SmramRegionProblem requires page-aligned bases.
constexpr uint64_t kPoolAlignment = 16;

// Compares by subtraction, so a huge address or size cannot wrap a sum and pass. The middle test
// must come before the last, whose subtraction it keeps from going below zero. With base 0x1000
// and length 0x3000, address 0x3000 leaves 0x1000 bytes: size 0x1000 fits, 0x1001 does not.
bool Inside(uint64_t address, uint64_t size, uint64_t base, uint64_t length) {
  return address >= base && address - base <= length && size <= length - (address - base);
}

// Identifies the protocol by address: only the access record inside the active firmware's model is
// accepted, so a null pointer or a copy of the record gives null and the callers answer
// EFI_INVALID_PARAMETER.
SmmModel* ModelOf(EFI_SMM_ACCESS_PROTOCOL* This) {
  Firmware* firmware = Firmware::Active();
  if (firmware == nullptr || This != &firmware->smm().access) {
    return nullptr;
  }
  return &firmware->smm();
}

EFIAPI EFI_STATUS OpenRegion(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  // Off the BSP, Serviced answers EFI_UNSUPPORTED without running the lambda. Such a call, like
  // one with a foreign This, never reaches RegionCall and leaves no entry in access_calls_.
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr ? model->Open(DescriptorIndex) : EFI_INVALID_PARAMETER;
  });
}

EFIAPI EFI_STATUS CloseRegion(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr ? model->Close(DescriptorIndex) : EFI_INVALID_PARAMETER;
  });
}

EFIAPI EFI_STATUS LockRegion(EFI_SMM_ACCESS_PROTOCOL* This, UINTN DescriptorIndex) {
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr ? model->Lock(DescriptorIndex) : EFI_INVALID_PARAMETER;
  });
}

EFIAPI EFI_STATUS GetSmramCapabilities(EFI_SMM_ACCESS_PROTOCOL* This, UINTN* SmramMapSize,
                                       EFI_SMRAM_DESCRIPTOR* SmramMap) {
  return Serviced([&](Firmware&) {
    SmmModel* model = ModelOf(This);
    return model != nullptr ? model->GetCapabilities(SmramMapSize, SmramMap)
                            : EFI_INVALID_PARAMETER;
  });
}

} // namespace

// Without an SMRAM map, or with the SMM base protocol's record not the firmware's, nothing is
// handed out.
EFIAPI EFI_STATUS SmmAllocatePoolService(EFI_SMM_BASE_PROTOCOL* This, EFI_MEMORY_TYPE PoolType,
                                         UINTN Size, VOID** Buffer) {
  // A null This is turned away before the model is asked, so it is missing from pool_calls_.
  return Serviced([&](Firmware& firmware) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return firmware.smm().AllocatePool(PoolType, Size, Buffer);
  });
}

EFIAPI EFI_STATUS SmmFreePoolService(EFI_SMM_BASE_PROTOCOL* This, VOID* Buffer) {
  return Serviced([&](Firmware& firmware) {
    if (This == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return firmware.smm().FreePool(Buffer);
  });
}

// Checks region index against the memory ranges and against the regions before it only, so a whole
// map is covered by calling this for each index in ascending order. An empty string means no
// problem.
std::string SmramRegionProblem(const std::vector<SmramRegionConfig>& map, size_t index,
                               const std::vector<MemoryRange>& memory) {
  if (index >= kMaxSmramRegions) {
    return "an SMRAM map has at most " + std::to_string(kMaxSmramRegions) + " regions";
  }
  const SmramRegionConfig& region = map[index];
  // OR-ing base and size tests both for page alignment at once, since a stray low bit in either
  // survives.
  if (region.size == 0 || ((region.base | region.size) & kPageMask) != 0) {
    return "an SMRAM region is a non-empty run of whole 4 KiB pages";
  }
  bool in_ram = false;
  for (const MemoryRange& range : memory) {
    // The region must fit one range whole; two adjoining ranges that cover it together do not
    // count.
    in_ram = in_ram || Inside(region.base, region.size, range.base, range.length);
  }
  if (!in_ram) {
    return "an SMRAM region lies inside one range of machine.memory";
  }
  for (size_t k = 0; k < index; k++) {
    // Half-open ranges: regions that merely touch, such as [0x1000, 0x2000) and [0x2000, 0x3000),
    // do not overlap.
    if (region.base < map[k].base + map[k].size && map[k].base < region.base + region.size) {
      return "overlaps SMRAM region " + std::to_string(k);
    }
  }
  return "";
}

SmmModel::SmmModel(Firmware& firmware, const SmmConfig& config)
    : firmware_(firmware), config_(config) {
  std::vector<SmramRange> ranges;
  for (size_t i = 0; i < config.smram.size(); i++) {
    const std::string problem = SmramRegionProblem(config.smram, i, firmware.config().memory);
    if (!problem.empty()) {
      // Thrown before this region is reserved anywhere, and before GuardSmram runs for any region.
      throw std::invalid_argument(problem);
    }
    const SmramRegionConfig& region = config.smram[i];
    firmware.memory().ReserveFirmwareRange(region.base, region.size / EFI_PAGE_SIZE);
    firmware.gcd().MarkReserved(region.base, region.size);
    firmware.reserved_ranges.push_back({region.base, region.size, EfiReservedMemoryType, "SMRAM"});
    EFI_SMRAM_DESCRIPTOR descriptor{};
    descriptor.PhysicalStart = region.base;
    descriptor.CpuStart = region.base;
    descriptor.PhysicalSize = region.size;
    descriptor.RegionState =
        EFI_SMRAM_CLOSED | EFI_CACHEABLE | (region.locked ? EFI_SMRAM_LOCKED : 0);
    map_.push_back(descriptor);
    // Kept parallel to map_: entry i is the next free address of region i.
    pool_next_.push_back(region.base);
    ranges.push_back({region.base, region.size});
  }
  // The ranges are in map_ order, because ChangeRegion passes its descriptor index on to
  // SetSmramAccessible.
  GuardSmram(ranges);
  access.Open = OpenRegion;
  access.Close = CloseRegion;
  access.Lock = LockRegion;
  access.GetCapabilities = GetSmramCapabilities;
  BuildSmmControl(*this);
  // Needed even before the first call, so that a region configured as locked shows in LockState
  // from the start.
  UpdateStates();
}

SmmModel::~SmmModel() {
  ReleaseSmram();
}

// Each flag sums up the whole map: one open or locked region is enough. Both are cleared first, so
// that closing the last open region turns OpenState back to FALSE. Must run after every change of
// a RegionState.
void SmmModel::UpdateStates() {
  access.OpenState = FALSE;
  access.LockState = FALSE;
  for (const EFI_SMRAM_DESCRIPTOR& descriptor : map_) {
    access.OpenState |= (descriptor.RegionState & EFI_SMRAM_OPEN) != 0 ? TRUE : FALSE;
    access.LockState |= (descriptor.RegionState & EFI_SMRAM_LOCKED) != 0 ? TRUE : FALSE;
  }
}

// A locked region can be neither opened nor locked again while open; closing a locked one leaves
// it as it is (closed). Every call is recorded with its answer.
EFI_STATUS SmmModel::RegionCall(const char* member, UINTN index) {
  EFI_STATUS status = ChangeRegion(member, index);
  access_calls_.push_back({member, index, status});
  return status;
}

// Any name other than "open" or "close" is taken as a lock. A refused call returns before it
// alters the descriptor, the guard or the flags.
EFI_STATUS SmmModel::ChangeRegion(const std::string& name, UINTN index) {
  if (index >= map_.size()) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_SMRAM_DESCRIPTOR& descriptor = map_[index];
  const bool locked = (descriptor.RegionState & EFI_SMRAM_LOCKED) != 0;
  const bool open = (descriptor.RegionState & EFI_SMRAM_OPEN) != 0;
  if (name == "open") {
    if (locked) {
      return EFI_DEVICE_ERROR;
    }
    descriptor.RegionState = (descriptor.RegionState & ~EFI_SMRAM_CLOSED) | EFI_SMRAM_OPEN;
    SetSmramAccessible(index, true);
  } else if (name == "close") {
    descriptor.RegionState = (descriptor.RegionState & ~EFI_SMRAM_OPEN) | EFI_SMRAM_CLOSED;
    SetSmramAccessible(index, false);
  } else {
    // An open region has to be closed before it can be locked. Locking one that is already locked
    // succeeds and changes nothing.
    if (open) {
      return EFI_DEVICE_ERROR;
    }
    descriptor.RegionState |= EFI_SMRAM_LOCKED;
    // One locked region suffices to end the hand-off window: RefusalOfHandOff looks at this flag,
    // not at the region of the destination.
    locked_ = true;
  }
  UpdateStates();
  return EFI_SUCCESS;
}

EFI_STATUS SmmModel::Open(UINTN index) {
  return RegionCall("open", index);
}

EFI_STATUS SmmModel::Close(UINTN index) {
  return RegionCall("close", index);
}

EFI_STATUS SmmModel::Lock(UINTN index) {
  return RegionCall("lock", index);
}

EFI_STATUS SmmModel::GetCapabilities(UINTN* map_size, EFI_SMRAM_DESCRIPTOR* map) {
  if (map_size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN needed = map_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  // A caller can ask for the size first, with *map_size 0 and a null map; the map is looked at
  // only once the size suffices.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr && needed != 0) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < map_.size(); i++) {
    map[i] = map_[i];
  }
  *map_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS SmmModel::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_OUT_OF_RESOURCES;
  uint64_t address = 0;
  // An empty request still takes one 16-byte unit, so it gets an address of its own.
  const uint64_t need = size == 0 ? kPoolAlignment : size;
  // The bound keeps the rounding below from wrapping to a tiny size.
  if (!config_.allocate_pool_fails && need <= UINT64_MAX - kPoolAlignment) {
    const uint64_t rounded = (need + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
    for (size_t i = 0; i < map_.size() && address == 0; i++) {
      const uint64_t end = map_[i].PhysicalStart + map_[i].PhysicalSize;
      // The first region with room wins, and each request starts again from region 0. If region 0
      // has 32 bytes left, a request for 48 goes to region 1, yet a following one for 16 still
      // lands in region 0.
      if (rounded <= end - pool_next_[i]) {
        address = pool_next_[i];
        pool_next_[i] += rounded;
      }
    }
  }
  if (address != 0) {
    status = EFI_SUCCESS;
    // Records the size asked for, not the rounded one, because RefusalOfDestination compares it
    // exactly with T + 4096. For T = 1000 the request is 5096 bytes; 5104 are carved and 5096
    // recorded.
    pool_blocks_.push_back({address, size});
    *buffer = reinterpret_cast<VOID*>(address);
  }
  pool_calls_.push_back({type, size, status, address, OpenRegions()});
  return status;
}

// Only the exact address handed out is accepted, and a second free of it fails. pool_next_ stays
// put, so the space is not reused, but the hand-off no longer accepts the block as a destination.
EFI_STATUS SmmModel::FreePool(VOID* buffer) {
  const uint64_t address = reinterpret_cast<uint64_t>(buffer);
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  for (auto block = pool_blocks_.begin(); block != pool_blocks_.end(); ++block) {
    if (block->address == address) {
      pool_blocks_.erase(block);
      status = EFI_SUCCESS;
      // Erasing invalidates the iterator, so the loop must not go on.
      break;
    }
  }
  pool_frees_.push_back({address, status});
  return status;
}

std::vector<uint64_t> SmmModel::OpenRegions() const {
  std::vector<uint64_t> open;
  for (size_t i = 0; i < map_.size(); i++) {
    if ((map_[i].RegionState & EFI_SMRAM_OPEN) != 0) {
      open.push_back(i);
    }
  }
  return open;
}

// Gives the index of the region, or -1. A range that spans two adjoining regions is in neither.
int SmmModel::RegionHolding(uint64_t address, uint64_t size) const {
  for (size_t i = 0; i < map_.size(); i++) {
    if (Inside(address, size, map_[i].PhysicalStart, map_[i].PhysicalSize)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool SmmModel::OverlapsSmram(uint64_t address, uint64_t size) const {
  for (const EFI_SMRAM_DESCRIPTOR& descriptor : map_) {
    const uint64_t end = descriptor.PhysicalStart + descriptor.PhysicalSize;
    // The last byte is capped at the top of the address space, so a range running past it cannot
    // wrap round and seem to miss SMRAM. For size 0 the value is meaningless, and the test below
    // discards it.
    const uint64_t last = size - 1 > UINT64_MAX - address ? UINT64_MAX : address + (size - 1);
    if (size != 0 && address < end && descriptor.PhysicalStart <= last) {
      return true;
    }
  }
  return false;
}

} // namespace sim
