// Numbers of the architecture that several parts of the simulated processor use: exception
// vectors, CPUID leaves, local APIC registers and page-table bits, each defined once.
#pragma once

#include <cstdint>

namespace sim {

// Exception vectors.
constexpr uint8_t kSegmentNotPresent = 11;
constexpr uint8_t kGeneralProtection = 13;

// CPUID leaves.
constexpr uint32_t kLeafHighestStandard = 0;
constexpr uint32_t kLeafFeatures = 1;
constexpr uint32_t kLeafTopology = 0xB;

// The local APIC's spurious-interrupt vector register and its software-enable bit.
constexpr uint32_t kSpuriousRegister = 0xF0;
constexpr uint32_t kApicSoftwareEnable = 1u << 8;

// Bit 63 of a page-table entry (with EFER.NXE).
constexpr uint64_t kExecuteDisable = 1ull << 63;

} // namespace sim
