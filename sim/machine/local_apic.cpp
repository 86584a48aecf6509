// Each processor's local APIC identity, in xAPIC mode through the memory-mapped page and in
// x2APIC mode through MSRs.
#include "sim/machine/local_apic.h"

namespace sim {
namespace {

constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicGlobalEnable = 1ull << 11;
constexpr uint64_t kApicX2ApicMode = 1ull << 10;
constexpr uint32_t kX2ApicIdMsr = 0x802;
constexpr uint32_t kX2ApicVersionMsr = 0x803;
constexpr uint64_t kIdRegister = 0x20;
constexpr uint64_t kVersionRegister = 0x30;

bool ApicEnabledIn(const Processor& cpu, uint64_t mode_bits) {
  uint64_t base = cpu.Msr(kApicBaseMsr).value_or(0);
  return (base & mode_bits) == mode_bits;
}

} // namespace

uint64_t LocalApicDevice::Read(uint64_t address, unsigned size) {
  Processor* cpu = Machine::Current();
  if (cpu == nullptr || size != 4) {
    machine_.ReportHazard("local APIC register read that is not a 32-bit read by a processor");
    return ~0u;
  }
  // A globally disabled APIC does not decode its page.
  if (!ApicEnabledIn(*cpu, kApicGlobalEnable)) {
    machine_.ReportHazard("local APIC register read on processor " + std::to_string(cpu->index()) +
                          " while its APIC is globally disabled");
    return ~0u;
  }
  switch (address - kLocalApicBase) {
  case kIdRegister:
    return static_cast<uint64_t>(cpu->apic_id() & 0xFF) << 24;
  case kVersionRegister:
    return kLocalApicVersion;
  default:
    return 0;
  }
}

void LocalApicDevice::Write(uint64_t, unsigned, uint64_t) {}

std::optional<uint64_t> Processor::X2ApicRegister(uint32_t index) const {
  if (index != kX2ApicIdMsr && index != kX2ApicVersionMsr) {
    return std::nullopt;
  }
  if (!ApicEnabledIn(*this, kApicGlobalEnable | kApicX2ApicMode)) {
    return std::nullopt; // not in x2APIC mode: the MSR does not exist
  }
  return index == kX2ApicIdMsr ? uint64_t(apic_id_) : uint64_t(kLocalApicVersion);
}

} // namespace sim
