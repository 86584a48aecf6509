// The routing of the legacy interrupt controller's output through LINT0 and I/O APIC pin 0.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/virtual_wire.h"

#include "sim/machine/local_apic.h"

namespace sim {
namespace {

// Works out, processor by processor, who receives the legacy interrupt at the moment of the call,
// from current register values. Two separate routes are tested, the processor's own LINT0 entry
// and the I/O APIC's pin 0 entry; either is enough, and a processor reached by both is listed
// once. No result is kept between calls, so a caller must ask again after the registers change.
constexpr uint32_t kApicBaseMsr = 0x1B;
constexpr uint64_t kApicGlobalEnable = 1ull << 11;
constexpr uint32_t kLint0Register = 0x350;
constexpr uint32_t kMasked = 1u << 16;
constexpr uint32_t kDeliveryModeMask = 7u << 8;
constexpr uint32_t kExtInt = 7u << 8;
constexpr uint32_t kLogicalDestination = 1u << 11;
constexpr uint8_t kPin0Low = 0x10, kPin0High = 0x11;
constexpr unsigned kDestinationShift = 24;

bool DeliversExtInt(uint32_t entry) {
  // 0x700 passes; 0x10700 fails on the mask bit, and 0x000 fails because its delivery mode is
  // Fixed.
  return (entry & kMasked) == 0 && (entry & kDeliveryModeMask) == kExtInt;
}

bool GloballyEnabled(const Processor& cpu) {
  // An MSR without a value reads as 0, so that processor counts as globally disabled and takes the
  // interrupt through LINT0.
  return (cpu.Msr(kApicBaseMsr).value_or(0) & kApicGlobalEnable) != 0;
}

bool TakesThroughLint0(LocalApicDevice& apic, const Processor& cpu) {
  return !GloballyEnabled(cpu) || DeliversExtInt(apic.Register(cpu.index(), kLint0Register));
}

// Pin 0's physical destination, an xAPIC ID in bits 63-56 of the entry.
bool NamedByPin0(LocalApicDevice& apic, const Processor& cpu) {
  const uint32_t low = apic.io_apic().Register(kPin0Low);
  if (!DeliversExtInt(low) || (low & kLogicalDestination) != 0) {
    return false;
  }
  const uint32_t destination = apic.io_apic().Register(kPin0High) >> kDestinationShift;
  return GloballyEnabled(cpu) &&
         (apic.Register(cpu.index(), kSpuriousRegister) & kApicSoftwareEnable) != 0 &&
         (cpu.apic_id() & 0xFF) == destination;
}

} // namespace

std::vector<size_t> LegacyInterruptReceivers(Machine& machine) {
  std::vector<size_t> receivers;
  LocalApicDevice* apic = LocalApicDevice::Active();
  if (apic == nullptr) {
    return receivers;
  }
  for (size_t k = 0; k < machine.processor_count(); ++k) {
    const Processor& cpu = machine.processor(k);
    if (TakesThroughLint0(*apic, cpu) || NamedByPin0(*apic, cpu)) {
      receivers.push_back(k);
    }
  }
  return receivers;
}

} // namespace sim
