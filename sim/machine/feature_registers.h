// The registers of processor feature programming as the processor manuals describe them: the
// feature-control register (0x3A), the APIC base (0x1B) with its x2APIC mode, the machine-check
// capability (0x179) and banks (0x400 + 4i), and the C-state configuration (0xE2).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/machine/machine.h"

namespace sim {

constexpr uint32_t kFeatureControlMsr = 0x3A;
constexpr uint64_t kFeatureControlLock = 1ull << 0;
constexpr uint32_t kMachineCheckCapabilityMsr = 0x179;
constexpr uint32_t kMachineCheckFirstBankMsr = 0x400;
// Bank i has four registers from 0x400 + 4i: control, status, address, miscellaneous. The range
// ends below 0x480, where the VMX capability registers begin: at most 32 banks.
constexpr uint32_t kMachineCheckMaxBanks = 32;
constexpr uint32_t kCStateConfigMsr = 0xE2;
constexpr uint64_t kCStateConfigLock = 1ull << 15;

// The bank count a processor reports in bits 7-0 of MSR 0x179 (0 without that register).
uint32_t MachineCheckBankCount(const std::map<uint32_t, uint64_t>& msrs);

// Gives a processor the four registers of every bank below its count, zero unless listed, and
// takes out those of the banks at and above it, whatever a profile listed. A count above 32 is
// refused (std::invalid_argument).
void SetMachineCheckBanks(std::map<uint32_t, uint64_t>& msrs);

// Why one of these registers refuses a write with #GP, or nullopt when it takes it: a locked
// feature-control or C-state configuration register (until reset), feature-control bits of VMX
// or SMX on a processor without them, the read-only machine-check
// capability, a non-zero bank status, and in the APIC base x2APIC mode on a processor without
// x2APIC, x2APIC mode without the global enable or straight from a disabled APIC, or a return
// from x2APIC to xAPIC mode without disabling the APIC first.
std::optional<std::string> FeatureRegisterWriteRefusal(const Processor& processor, uint32_t index,
                                                       uint64_t value);

} // namespace sim
