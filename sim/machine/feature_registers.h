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
constexpr uint32_t kMachineCheckGlobalControlMsr = 0x17B;
constexpr uint64_t kMachineCheckGlobalControlPresent = 1ull << 8;
// Bank i has four registers from 0x400 + 4i: control, status, address, miscellaneous. The range
// ends below 0x480, where the VMX capability registers begin: at most 32 banks.
constexpr uint32_t kMachineCheckMaxBanks = 32;
constexpr uint32_t kMiscEnableMsr = 0x1A0;
constexpr uint64_t kMiscEnableLimitCpuidMaxval = 1ull << 22;
constexpr uint64_t kMiscEnableXdDisable = 1ull << 34;
constexpr uint32_t kCStateConfigMsr = 0xE2;
constexpr uint64_t kCStateConfigLock = 1ull << 15;

// The bank count a processor reports in bits 7-0 of MSR 0x179 (0 without that register).
uint32_t MachineCheckBankCount(const std::map<uint32_t, uint64_t>& msrs);

// Gives a processor the four registers of every bank below its count, zero unless listed, and
// takes out those of the banks at and above it, whatever a profile listed; likewise the global
// control IA32_MCG_CTL (0x17B) exists exactly when MCG_CAP bit 8 is set. A count above 32 is
// refused (std::invalid_argument).
void SetMachineCheckBanks(std::map<uint32_t, uint64_t>& msrs);

// The bits software may change in the MSRs whose reserved bits are modelled, as the processor
// manuals document them for the model class of the default profile (a 64-bit family 6 core):
// feature control (0x3A) bits 0 lock, 1 VMX in SMX, 2 VMX outside SMX, 8-14 SENTER enables, 15
// SENTER global enable, 17 SGX launch control, 18 SGX, 20 LMCE; miscellaneous enable (0x1A0) bits
// 0 fast strings, 3 automatic thermal control, 16 EIST, 18 MONITOR, 20 EIST select lock, 22 limit
// CPUID maxval, 23 xTPR message disable and 34 XD disable. Bits 7, 11 and 12 of 0x1A0 are
// read-only, and every other bit of both is reserved.
const std::map<uint32_t, uint64_t>& DefaultMsrWritableBits();

// The bits of MSR index that processor's software may change: its profile's msr_writable_bits or
// the default, less the bits whose feature its CPUID does not enumerate (for 0x3A VMX, SMX, SGX
// and LMCE; for 0x1A0 EIST, MONITOR, xTPR, XD and a maximum standard leaf above 2). nullopt for an
// MSR whose bits are not modelled.
std::optional<uint64_t> WritableMsrBits(const Processor& processor, uint32_t index);

// The bits of MSR 0x3A or 0x1A0 whose feature the profile's CPUID (or, for LMCE, MCG_CAP) does
// not enumerate: the processor does not have them, so they read 0. 0 for other MSRs.
uint64_t MsrBitsNotEnumerated(const ProcessorProfile& profile, uint32_t index);

// Why one of these registers refuses a write with #GP, or nullopt when it takes it: a locked
// feature-control or C-state configuration register (until reset), a change of a bit outside
// WritableMsrBits (so feature-control bits of VMX or SMX on a processor without them, and
// miscellaneous-enable bits of features CPUID does not enumerate), the read-only machine-check
// capability, a non-zero bank status, and in the APIC base x2APIC mode on a processor without
// x2APIC, x2APIC mode without the global enable or straight from a disabled APIC, or a return
// from x2APIC to xAPIC mode without disabling the APIC first.
std::optional<std::string> FeatureRegisterWriteRefusal(const Processor& processor, uint32_t index,
                                                       uint64_t value);

} // namespace sim
