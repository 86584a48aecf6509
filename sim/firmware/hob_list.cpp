// The HOB list, rebuilt in place whenever a HOB is added, so that the configuration table's
// pointer stays valid and the end HOB always comes last.
#include "sim/firmware/hob_list.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Keeps each GUID HOB as finished bytes and lays out the whole list again after every addition,
// between a handoff HOB and an end HOB. The memory bounds are worked out once, at construction.
// The layout grows in a scratch vector and reaches the fixed buffer only once it is known to fit,
// so a list that is too long leaves the previous one in place.
constexpr size_t kCapacityBytes = 0x10000;
constexpr uint32_t kHandoffVersion = 9;
constexpr uint32_t kBootWithFullConfiguration = 0;

template <typename T> void Append(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

// The header lengths are 8-byte multiples, so the padded data is one too.
constexpr size_t kListOverhead =
    sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);

} // namespace

size_t LargestGuidHobData() {
  // With a 24-byte GUID header and 64 bytes of overhead, the length field allows 65504 bytes and
  // the capacity 65448, so the capacity decides.
  size_t by_length = (UINT16_MAX - sizeof(EFI_HOB_GUID_TYPE)) & ~size_t{7};
  size_t by_capacity = kCapacityBytes - kListOverhead - sizeof(EFI_HOB_GUID_TYPE);
  return std::min(by_length, by_capacity);
}

HobList::HobList(const std::vector<MemoryRange>& memory) : bytes_(kCapacityBytes / 8) {
  for (const MemoryRange& range : memory) {
    // A top of 0 means no range has been seen yet; without that test no base could fall below the
    // initial bottom of 0.
    if (memory_top_ == 0 || range.base < memory_bottom_) {
      memory_bottom_ = range.base;
    }
    memory_top_ = std::max(memory_top_, range.base + range.length);
  }
  Rebuild();
}

void HobList::AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  // The length counts the padding: 13 bytes of data give 24 + 16 = 40. It is checked before the
  // cast to 16 bits, which would cut off a larger value.
  size_t length = sizeof(EFI_HOB_GUID_TYPE) + ((data.size() + 7) & ~size_t{7});
  if (length > UINT16_MAX) {
    throw std::invalid_argument("a GUID HOB's data does not fit its 16-bit length");
  }
  std::vector<uint8_t> hob;
  EFI_HOB_GUID_TYPE header{};
  header.Header = {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0};
  header.Name = name;
  Append(hob, header);
  hob.insert(hob.end(), data.begin(), data.end());
  hob.resize(length, 0);
  guid_hobs_.push_back(std::move(hob));
  Rebuild();
}

void HobList::Rebuild() {
  std::vector<uint8_t> list;
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(phit), 0};
  phit.Version = kHandoffVersion;
  phit.BootMode = kBootWithFullConfiguration;
  phit.EfiMemoryTop = memory_top_;
  phit.EfiMemoryBottom = memory_bottom_;
  phit.EfiFreeMemoryTop = memory_top_;
  phit.EfiFreeMemoryBottom = memory_bottom_;
  Append(list, phit);
  for (const auto& hob : guid_hobs_) {
    list.insert(list.end(), hob.begin(), hob.end());
  }
  // Taken before the end HOB is appended, so this is that HOB's address in the fixed buffer: 56 +
  // 40 = 96 bytes in after one 40-byte GUID HOB.
  uint64_t end_address = reinterpret_cast<uint64_t>(bytes_.data()) + list.size();
  Append(list, EFI_HOB_GENERIC_HEADER{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0});
  if (list.size() > kCapacityBytes) {
    throw std::length_error("the HOB list is full");
  }
  std::memcpy(list.data() + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end_address,
              sizeof(end_address));
  std::memset(bytes_.data(), 0, kCapacityBytes);
  std::memcpy(bytes_.data(), list.data(), list.size());
  size_ = list.size();
}

} // namespace sim
