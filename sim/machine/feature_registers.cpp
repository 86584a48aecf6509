// Write rules and existence of the feature-programming registers.
#include "sim/machine/feature_registers.h"
#include "sim/machine/apic_addresses.h"

#include <stdexcept>

namespace sim {
namespace {

constexpr uint32_t kRegistersPerBank = 4;
constexpr uint32_t kBankStatusOffset = 1;

bool IsBankRegister(uint32_t index) {
  return index >= kMachineCheckFirstBankMsr &&
         index < kMachineCheckFirstBankMsr + kRegistersPerBank * kMachineCheckMaxBanks;
}

// The feature-control bits exist only with the processor extensions they control: bit 1 (VMX
// inside SMX) needs VMX and SMX, bit 2 (VMX outside SMX) VMX, bits 8-15 (SENTER) SMX.
std::optional<std::string> FeatureControlRefusal(const Processor& processor, uint64_t old,
                                                 uint64_t value) {
  constexpr uint32_t kVmx = 1u << 5, kSmx = 1u << 6;
  if ((old & kFeatureControlLock) != 0) {
    return std::string("write of the locked feature-control register");
  }
  const uint32_t ecx = processor.Cpuid(1, 0).Ecx;
  uint64_t unsupported = 0;
  if ((ecx & kVmx) == 0 || (ecx & kSmx) == 0) {
    unsupported |= 1ull << 1;
  }
  if ((ecx & kVmx) == 0) {
    unsupported |= 1ull << 2;
  }
  if ((ecx & kSmx) == 0) {
    unsupported |= 0xFF00;
  }
  if ((value & unsupported) != 0) {
    return std::string("feature-control bits of VMX or SMX, which the processor lacks, in a "
                       "write of");
  }
  return std::nullopt;
}

std::optional<std::string> ApicBaseRefusal(const Processor& processor, uint64_t value) {
  const bool x2apic = (value & kApicX2ApicMode) != 0;
  const bool enabled = (value & kApicGlobalEnable) != 0;
  const uint64_t old = processor.Msr(kApicBaseMsr).value_or(0);
  const bool was_x2apic =
      (old & (kApicX2ApicMode | kApicGlobalEnable)) == (kApicX2ApicMode | kApicGlobalEnable);
  if (x2apic && !processor.profile().x2apic_capable) {
    return std::string("x2APIC mode on a processor without x2APIC in a write of");
  }
  if (x2apic && !enabled) {
    return std::string("x2APIC mode without the APIC's global enable in a write of");
  }
  if (was_x2apic && enabled && !x2apic) {
    return std::string("return from x2APIC to xAPIC mode without disabling the APIC in a write of");
  }
  if ((old & kApicGlobalEnable) == 0 && x2apic) {
    return std::string("x2APIC mode straight from a disabled APIC in a write of");
  }
  return std::nullopt;
}

} // namespace

uint32_t MachineCheckBankCount(const std::map<uint32_t, uint64_t>& msrs) {
  auto found = msrs.find(kMachineCheckCapabilityMsr);
  return found == msrs.end() ? 0 : uint32_t(found->second & 0xFF);
}

void SetMachineCheckBanks(std::map<uint32_t, uint64_t>& msrs) {
  const uint32_t banks = MachineCheckBankCount(msrs);
  if (banks > kMachineCheckMaxBanks) {
    throw std::invalid_argument("processor profile: more machine-check banks (MSR 0x179) than "
                                "fit below the VMX capability registers at 0x480");
  }
  for (auto it = msrs.begin(); it != msrs.end();) {
    const bool absent = IsBankRegister(it->first) &&
                        (it->first - kMachineCheckFirstBankMsr) / kRegistersPerBank >= banks;
    it = absent ? msrs.erase(it) : std::next(it);
  }
  for (uint32_t index = kMachineCheckFirstBankMsr;
       index < kMachineCheckFirstBankMsr + kRegistersPerBank * banks; ++index) {
    msrs.try_emplace(index, 0);
  }
}

std::optional<std::string> FeatureRegisterWriteRefusal(const Processor& processor, uint32_t index,
                                                       uint64_t value) {
  const uint64_t old = processor.Msr(index).value_or(0);
  switch (index) {
  case kFeatureControlMsr:
    return FeatureControlRefusal(processor, old, value);
  case kCStateConfigMsr:
    if ((old & kCStateConfigLock) != 0) {
      return std::string("write of the locked C-state configuration register");
    }
    return std::nullopt;
  case kMachineCheckCapabilityMsr:
    return std::string("write of the read-only machine-check capability register");
  case kApicBaseMsr:
    return ApicBaseRefusal(processor, value);
  default:
    break;
  }
  if (IsBankRegister(index) &&
      (index - kMachineCheckFirstBankMsr) % kRegistersPerBank == kBankStatusOffset && value != 0) {
    return std::string("non-zero write of a machine-check bank status register");
  }
  return std::nullopt;
}

} // namespace sim
