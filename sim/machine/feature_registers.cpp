// Write rules and existence of the feature-programming registers.
#include "sim/machine/feature_registers.h"
#include "sim/machine/apic_addresses.h"

#include <stdexcept>

#include "sim/machine/hex_text.h"

namespace sim {
namespace {

constexpr uint32_t kRegistersPerBank = 4;
constexpr uint32_t kBankStatusOffset = 1;

// Covers 0x400 up to and including 0x47F, the room for 32 banks, whatever count the processor
// reports; callers that care about the count compare it themselves.
bool IsBankRegister(uint32_t index) {
  return index >= kMachineCheckFirstBankMsr &&
         index < kMachineCheckFirstBankMsr + kRegistersPerBank * kMachineCheckMaxBanks;
}

// The 64-bit one matters: bit 34, XD disable, would not fit in a 32-bit shift.
uint64_t Bit(unsigned n) {
  return 1ull << n;
}

// A leaf as the profile gives it, before a processor's own changes (the limit of bit 22, XD
// disabled by bit 34): what the model has, not what it reports now.
CpuidResult ProfileLeaf(const ProcessorProfile& profile, uint32_t leaf) {
  // The leaf number goes in the upper half of the key and the lower half stays zero. A leaf the
  // profile does not list reads as zeros, so its features count as absent.
  auto found = profile.cpuid.find(uint64_t(leaf) << 32);
  return found == profile.cpuid.end() ? CpuidResult{0, 0, 0, 0} : found->second;
}

bool Has(uint32_t reg, unsigned bit) {
  return (reg & (1u << bit)) != 0;
}

// Feature-control bits without their processor extension: bit 1 (VMX inside SMX) needs VMX and
// SMX, bit 2 VMX, bits 8-15 SMX, bits 17-18 SGX (CPUID leaf 7 EBX bit 2), bit 20 local machine
// check (MCG_CAP bit 27).
uint64_t FeatureControlBitsNotEnumerated(const ProcessorProfile& profile) {
  const uint32_t ecx = ProfileLeaf(profile, 1).Ecx;
  const bool vmx = Has(ecx, 5), smx = Has(ecx, 6);
  uint64_t absent = 0;
  // With VMX but no SMX, this drops bit 1 and keeps bit 2, and bits 8-15 go as well: absent gets
  // 0xFF02 from these three lines.
  absent |= vmx && smx ? 0 : Bit(1);
  absent |= vmx ? 0 : Bit(2);
  absent |= smx ? 0 : 0xFF00;
  absent |= Has(ProfileLeaf(profile, 7).Ebx, 2) ? 0 : Bit(17) | Bit(18);
  // LMCE is looked up in the profile's MSR list, not in CPUID; a profile without MSR 0x179 has
  // none.
  auto capability = profile.msrs.find(kMachineCheckCapabilityMsr);
  const bool lmce = capability != profile.msrs.end() && (capability->second & Bit(27)) != 0;
  absent |= lmce ? 0 : Bit(20);
  return absent;
}

// Miscellaneous-enable bits without their feature: EIST (bits 16 and 20) needs CPUID leaf 1 ECX
// bit 7, MONITOR (18) ECX bit 3, xTPR (23) ECX bit 14, XD disable (34) leaf 0x80000001 EDX bit
// 20, and the CPUID limit (22) a maximum standard leaf above 2.
uint64_t MiscEnableBitsNotEnumerated(const ProcessorProfile& profile) {
  const uint32_t ecx = ProfileLeaf(profile, 1).Ecx;
  constexpr uint32_t kExtendedFeatures = 0x80000001;
  // The highest extended leaf is checked before leaf 0x80000001 is believed. If the profile lacks
  // leaf 0x80000000, its EAX reads 0 and XD counts as absent even where the other leaf lists it.
  const bool xd = ProfileLeaf(profile, 0x80000000).Eax >= kExtendedFeatures &&
                  Has(ProfileLeaf(profile, kExtendedFeatures).Edx, 20);
  uint64_t absent = 0;
  absent |= Has(ecx, 7) ? 0 : Bit(16) | Bit(20);
  absent |= Has(ecx, 3) ? 0 : Bit(18);
  absent |= Has(ecx, 14) ? 0 : Bit(23);
  absent |= xd ? 0 : kMiscEnableXdDisable;
  absent |= ProfileLeaf(profile, 0).Eax > 2 ? 0 : kMiscEnableLimitCpuidMaxval;
  return absent;
}

std::optional<std::string> UnwritableBitsRefusal(const Processor& processor, uint32_t index,
                                                 uint64_t old, uint64_t value) {
  const std::optional<uint64_t> writable = WritableMsrBits(processor, index);
  if (!writable) {
    return std::nullopt;
  }
  // XOR leaves the bits that change, so software may write back an unwritable bit at its present
  // value. Under the default mask of 0x1A0, going from 0x1 to 0x81 changes bit 7 and yields 0x80,
  // a refusal; writing 0x1 again yields 0.
  const uint64_t refused = (old ^ value) & ~*writable;
  if (refused == 0) {
    return std::nullopt;
  }
  return "change of bits " + HexText(refused) +
         " that the processor does not have (reserved, read-only, or a feature its CPUID does "
         "not enumerate) in a write of";
}

std::optional<std::string> ApicBaseRefusal(const Processor& processor, uint64_t value) {
  const bool x2apic = (value & kApicX2ApicMode) != 0;
  const bool enabled = (value & kApicGlobalEnable) != 0;
  const uint64_t old = processor.Msr(kApicBaseMsr).value_or(0);
  // Both bits must be set for the old mode to count as x2APIC.
  const bool was_x2apic =
      (old & (kApicX2ApicMode | kApicGlobalEnable)) == (kApicX2ApicMode | kApicGlobalEnable);
  if (x2apic && !processor.profile().x2apic_capable) {
    return std::string("x2APIC mode on a processor without x2APIC in a write of");
  }
  if (x2apic && !enabled) {
    return std::string("x2APIC mode without the APIC's global enable in a write of");
  }
  // Clearing both bits at once passes, since that disables the APIC; what is refused is keeping
  // the global enable while dropping x2APIC mode.
  if (was_x2apic && enabled && !x2apic) {
    return std::string("return from x2APIC to xAPIC mode without disabling the APIC in a write of");
  }
  // Reaching x2APIC from a disabled APIC therefore takes two writes: the global enable first, then
  // the mode bit.
  if ((old & kApicGlobalEnable) == 0 && x2apic) {
    return std::string("x2APIC mode straight from a disabled APIC in a write of");
  }
  return std::nullopt;
}

} // namespace

const std::map<uint32_t, uint64_t>& DefaultMsrWritableBits() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The mask for 0x3A comes to 0x16FF07.
  static const std::map<uint32_t, uint64_t> bits = {
      {kFeatureControlMsr, Bit(0) | Bit(1) | Bit(2) | 0xFF00 | Bit(17) | Bit(18) | Bit(20)},
      {kMiscEnableMsr,
       Bit(0) | Bit(3) | Bit(16) | Bit(18) | Bit(20) | Bit(22) | Bit(23) | kMiscEnableXdDisable},
  };
  return bits;
}

std::optional<uint64_t> WritableMsrBits(const Processor& processor, uint32_t index) {
  const auto& own = processor.profile().msr_writable_bits;
  auto found = own.find(index);
  // A profile's own mask replaces the default one for that MSR; the two are not merged.
  if (found == own.end()) {
    found = DefaultMsrWritableBits().find(index);
    if (found == DefaultMsrWritableBits().end()) {
      return std::nullopt;
    }
  }
  // Absent features are removed from a profile's own mask too, so a profile cannot make such a bit
  // writable by listing it.
  return found->second & ~MsrBitsNotEnumerated(processor.profile(), index);
}

uint64_t MsrBitsNotEnumerated(const ProcessorProfile& profile, uint32_t index) {
  if (index == kFeatureControlMsr) {
    return FeatureControlBitsNotEnumerated(profile);
  }
  return index == kMiscEnableMsr ? MiscEnableBitsNotEnumerated(profile) : 0;
}

uint32_t MachineCheckBankCount(const std::map<uint32_t, uint64_t>& msrs) {
  auto found = msrs.find(kMachineCheckCapabilityMsr);
  return found == msrs.end() ? 0 : uint32_t(found->second & 0xFF);
}

void SetMachineCheckBanks(std::map<uint32_t, uint64_t>& msrs) {
  const uint32_t banks = MachineCheckBankCount(msrs);
  // Checked before the map is touched, so a refused profile keeps its registers as they were.
  if (banks > kMachineCheckMaxBanks) {
    throw std::invalid_argument("processor profile: more machine-check banks (MSR 0x179) than "
                                "fit below the VMX capability registers at 0x480");
  }
  for (auto it = msrs.begin(); it != msrs.end();) {
    // With two banks, 0x407 gives 7 / 4 = 1 and stays, while 0x408 gives 8 / 4 = 2 and goes. A
    // count of 0 removes the whole range.
    const bool absent = IsBankRegister(it->first) &&
                        (it->first - kMachineCheckFirstBankMsr) / kRegistersPerBank >= banks;
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = absent ? msrs.erase(it) : std::next(it);
  }
  for (uint32_t index = kMachineCheckFirstBankMsr;
       index < kMachineCheckFirstBankMsr + kRegistersPerBank * banks; ++index) {
    // Leaves a value the profile listed in place and adds zero just for missing registers.
    msrs.try_emplace(index, 0);
  }
  // IA32_MCG_CTL exists exactly where MCG_CAP bit 8 says so.
  auto capability = msrs.find(kMachineCheckCapabilityMsr);
  if (capability != msrs.end() && (capability->second & kMachineCheckGlobalControlPresent) != 0) {
    msrs.try_emplace(kMachineCheckGlobalControlMsr, 0);
  } else {
    msrs.erase(kMachineCheckGlobalControlMsr);
  }
}

std::optional<std::string> FeatureRegisterWriteRefusal(const Processor& processor, uint32_t index,
                                                       uint64_t value) {
  const uint64_t old = processor.Msr(index).value_or(0);
  switch (index) {
  case kFeatureControlMsr:
    // The lock is tested in the old value, so the write that sets it is still taken; after that
    // even an unchanged value is refused.
    if ((old & kFeatureControlLock) != 0) {
      return std::string("write of the locked feature-control register");
    }
    break;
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
  // Reached by an unlocked feature-control register and by registers without a case above; those
  // whose bits are not modelled pass through.
  if (auto refusal = UnwritableBitsRefusal(processor, index, old, value)) {
    return refusal;
  }
  // Software may clear a status register but not set bits in it. For 0x405, 5 % 4 = 1 marks the
  // status register of bank 1, so writing 0 passes and writing 1 is refused.
  if (IsBankRegister(index) &&
      (index - kMachineCheckFirstBankMsr) % kRegistersPerBank == kBankStatusOffset && value != 0) {
    return std::string("non-zero write of a machine-check bank status register");
  }
  return std::nullopt;
}

} // namespace sim
