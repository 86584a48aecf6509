// The HOB list the firmware hands to DXE: a PHIT HOB first, then GUID HOBs, then the end HOB.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/uefi/hob.h"
#include "sim/firmware/firmware.h"

namespace sim {

// The most data one GUID HOB can carry in a list that holds nothing else: its 16-bit length and the
// list's fixed capacity bound it.
size_t LargestGuidHobData();

class HobList {
public:
  explicit HobList(const std::vector<MemoryRange>& memory);

  // Appends a GUID HOB before the end HOB: 24 bytes of header, the data padded to 8 bytes.
  void AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data);

  void* start() { return bytes_.data(); }
  size_t size_bytes() const { return size_; }

private:
  void Rebuild();

  uint64_t memory_bottom_ = 0, memory_top_ = 0;
  std::vector<std::vector<uint8_t>> guid_hobs_; // each a whole HOB, header included
  // The list itself, in 8-byte units so that every HOB is 8-byte aligned. Its capacity is fixed
  // at construction so that the list never moves: the configuration table points at it.
  std::vector<uint64_t> bytes_;
  size_t size_ = 0;
};

} // namespace sim
