// The physical-address width of a processor as it reports it. A processor that has CPUID leaf
// 0x80000008 reports its width in EAX bits 7-0 of that leaf; one whose highest extended leaf
// stops below it has 36 bits. A processor's faults for address bits beyond its width follow what
// it reports, and a profile is made to report the width it declares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint32_t kLeafHighestExtended = 0x80000000;
constexpr uint32_t kLeafAddressSizes = 0x80000008;
constexpr unsigned kWidthWithoutAddressSizeLeaf = 36;
// The widths an x86-64 processor can have: long mode needs more than 32 bits of physical address
// only with PAE, which every such processor has; 52 is the architectural limit.
constexpr unsigned kNarrowestAddressWidth = 32;
constexpr unsigned kWidestAddressWidth = 52;
// The linear-address width the address-size leaf reports beside it (4-level paging).
constexpr unsigned kLinearAddressBits = 48;

// Why no processor could have this profile's width with its extended leaves: a width outside
// 32-52, a width other than 36 with a highest extended leaf below 0x80000008, or an address-size
// leaf reporting another width. nullopt when the profile is consistent.
std::optional<std::string> AddressWidthConflict(const ProcessorProfile& profile);

// Gives a profile whose highest extended leaf does not stop below it (or is absent) the
// address-size leaf reporting physical_address_bits, with the highest extended leaf raised to
// it. Throws std::invalid_argument for a profile AddressWidthConflict refuses, except that an
// address-size leaf it already has takes the declared width in EAX bits 7-0.
void AddAddressSizeLeaf(ProcessorProfile& profile);

// The width a processor reports, as above, for the #GP checks of address bits.
unsigned ReportedAddressWidth(const Processor& processor);

} // namespace sim
