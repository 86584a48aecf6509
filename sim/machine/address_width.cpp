// A processor's physical-address width from its extended CPUID leaves.
#include "sim/machine/address_width.h"
#include "sim/machine/hex_text.h"

#include <stdexcept>

namespace sim {
namespace {

// Checks a profile's declared address width against its extended CPUID entries, writes that width
// into the address-size leaf, and reads the width back from a processor. Profile entries are found
// under the leaf number in the key's upper 32 bits with the lower half zero. Both profile
// functions start with WidthConflict; only AddressWidthConflict also compares an existing
// address-size leaf, since AddAddressSizeLeaf overwrites its low byte.
uint64_t Key(uint32_t leaf) {
  return static_cast<uint64_t>(leaf) << 32;
}

// The width that these two answers report.
unsigned WidthFromLeaves(uint32_t highest_extended, uint32_t address_sizes_eax) {
  // Below this leaf the second answer is ignored: a highest leaf of 0x80000007 gives 36 whatever
  // address_sizes_eax holds.
  if (highest_extended < kLeafAddressSizes) {
    return kWidthWithoutAddressSizeLeaf;
  }
  return address_sizes_eax & 0xFF;
}

// Keeps an absent leaf (nullopt) apart from one whose EAX is 0.
std::optional<uint32_t> ProfileLeafEax(const ProcessorProfile& profile, uint32_t leaf) {
  auto found = profile.cpuid.find(Key(leaf));
  if (found == profile.cpuid.end()) {
    return std::nullopt;
  }
  return found->second.Eax;
}

std::optional<std::string> WidthConflict(const ProcessorProfile& profile) {
  unsigned width = profile.physical_address_bits;
  if (width < kNarrowestAddressWidth || width > kWidestAddressWidth) {
    return "physical_address_bits " + std::to_string(width) + ": a processor has 32 to 52";
  }
  std::optional<uint32_t> highest = ProfileLeafEax(profile, kLeafHighestExtended);
  // An absent highest leaf is no conflict, because AddAddressSizeLeaf supplies it.
  if (highest && *highest < kLeafAddressSizes && width != kWidthWithoutAddressSizeLeaf) {
    return "physical_address_bits " + std::to_string(width) +
           " needs CPUID leaf 0x80000008, but cpuid 0x80000000 makes " + HexText(*highest) +
           " the highest extended leaf (a processor without that leaf has 36 bits)";
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> AddressWidthConflict(const ProcessorProfile& profile) {
  if (auto conflict = WidthConflict(profile)) {
    return conflict;
  }
  std::optional<uint32_t> highest = ProfileLeafEax(profile, kLeafHighestExtended);
  std::optional<uint32_t> sizes = ProfileLeafEax(profile, kLeafAddressSizes);
  // An address-size entry above the highest leaf is not compared, as the reported width would not
  // come from it.
  bool leaf_exists = !highest || *highest >= kLeafAddressSizes;
  if (leaf_exists && sizes && (*sizes & 0xFF) != profile.physical_address_bits) {
    return "cpuid 0x80000008 reports " + std::to_string(*sizes & 0xFF) +
           " physical-address bits, but physical_address_bits is " +
           std::to_string(profile.physical_address_bits);
  }
  return std::nullopt;
}

void AddAddressSizeLeaf(ProcessorProfile& profile) {
  // Throws before the profile is touched, and guarantees a width of at most 52, which fits the low
  // byte written below.
  if (auto conflict = WidthConflict(profile)) {
    throw std::invalid_argument("processor profile: " + *conflict);
  }
  auto highest = profile.cpuid.find(Key(kLeafHighestExtended));
  if (highest == profile.cpuid.end()) {
    // No extended leaves given: the processor has those of every x86-64 processor.
    profile.cpuid[Key(kLeafHighestExtended)] = {kLeafAddressSizes, 0, 0, 0};
  } else if (highest->second.Eax < kLeafAddressSizes) {
    return; // a 36-bit processor without the leaf
  }
  // An entry already present is kept, so only a new one gets the default linear width in bits
  // 15-8.
  auto [sizes, added] = profile.cpuid.try_emplace(Key(kLeafAddressSizes));
  if (added) {
    sizes->second.Eax = kLinearAddressBits << 8;
  }
  // Replaces bits 7-0 alone: for width 39 a new leaf goes from 0x3000 to 0x3027.
  sizes->second.Eax = (sizes->second.Eax & ~0xFFu) | profile.physical_address_bits;
}

unsigned ReportedAddressWidth(const Processor& processor) {
  return WidthFromLeaves(processor.Cpuid(kLeafHighestExtended, 0).Eax,
                         processor.Cpuid(kLeafAddressSizes, 0).Eax);
}

} // namespace sim
