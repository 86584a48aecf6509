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

// Page-table entries: present, writable, a large page (bit 7 of a directory or directory pointer
// entry), the address of the next table or page, and bit 63, execute disable (with EFER.NXE).
constexpr uint64_t kPageTableSize = 0x1000;
constexpr uint64_t kEntriesPerPageTable = 512;
constexpr uint64_t kEntryPresent = 1ull << 0;
constexpr uint64_t kEntryWritable = 1ull << 1;
constexpr uint64_t kEntryLargePage = 1ull << 7;
constexpr uint64_t kEntryAddressMask = 0x000FFFFFFFFFF000ull;
constexpr uint64_t kExecuteDisable = 1ull << 63;

// Entry `entry` of page directory `directory` (0-3) of tables that map the first 4 GiB to
// themselves in writable 2 MiB pages.
constexpr uint64_t IdentityDirectoryEntry(uint64_t directory, uint64_t entry) {
  return (directory << 30) | (entry << 21) | kEntryLargePage | kEntryWritable | kEntryPresent;
}

} // namespace sim
