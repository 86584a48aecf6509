// One logical processor's architectural state: its MSRs, what CPUID answers, and the logs of the
// privileged instructions it executed.
#include <algorithm>
#include <stdexcept>

#include "sim/machine/architectural_constants.h"
#include "sim/machine/address_width.h"
#include "sim/machine/apic_addresses.h"
#include "sim/machine/control_registers.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/feature_registers.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/machine.h"
#include "sim/machine/microcode_update.h"
#include "sim/machine/mtrr_model.h"
#include "sim/machine/interrupt_delivery.h"

namespace sim {
namespace {

constexpr uint64_t kApicBaseAtPowerOn = 0xFEE00000 | (1ull << 11); // xAPIC at its base, enabled
constexpr uint64_t kApicBaseBspFlag = 1ull << 8;

constexpr uint32_t kLeafExtendedFeatures = 0x80000001;
// With bit 22 of MSR 0x1A0 set, leaf 0 reports 2 as the highest standard leaf; with bit 34 set,
// leaf 0x80000001 no longer reports XD. The leaves themselves still answer.
constexpr uint32_t kLimitedHighestStandardLeaf = 2;
constexpr uint32_t kExecuteDisableFeatureBit = 1u << 20;
constexpr uint32_t kX2ApicFeatureBit = 1u << 21;

constexpr uint32_t kMicrocodeSignatureMsr = 0x8B;

uint64_t CpuidKey(uint32_t leaf, uint32_t sub_leaf) {
  return (static_cast<uint64_t>(leaf) << 32) | sub_leaf;
}

// Why a present MSR refuses this value with #GP, or nullopt when it takes it.
std::optional<std::string> WriteRefusal(const Processor& processor, uint32_t index,
                                        uint64_t value) {
  if (index == kMicrocodeUpdateTriggerMsr) {
    return MicrocodeTriggerRefusal(value);
  }
  if (index == kApicBaseMsr && (value >> ReportedAddressWidth(processor)) != 0) {
    return std::string("APIC base beyond the physical-address width in a write of");
  }
  if (auto refusal = FeatureRegisterWriteRefusal(processor, index, value)) {
    return refusal;
  }
  return MtrrWriteRefusal(processor, index, value);
}

} // namespace

Processor::Processor(uint32_t index, const ProcessorConfig& config)
    : index_(index), apic_id_(config.apic_id), package_(config.package),
      self_test_result_(config.self_test_result), answer_delay_ns_(config.answer_delay_ns),
      stops_in_startup_(config.stops_in_startup), profile_(config.profile),
      msrs_(config.profile.msrs) {
  AddAddressSizeLeaf(profile_);
  microcode_revision = profile_.microcode_revision;
  // Every processor here has MTRRs, and exactly those its capability register describes.
  if (profile_.variable_mtrr_count > kMaxVariableMtrrPairs) {
    throw std::invalid_argument("processor profile: more variable MTRR pairs than fit below the "
                                "fixed-range registers");
  }
  msrs_[kMtrrCapMsr] = MtrrCapability(profile_);
  RemoveAbsentMtrrs(msrs_, msrs_[kMtrrCapMsr]);
  SetMachineCheckBanks(msrs_);
  // Every processor that runs 64-bit code has EFER; it is 0 after power-on.
  if (!msrs_.contains(kEferMsr)) {
    msrs_[kEferMsr] = 0;
  }
  // Every processor has the APIC base register. Power-on sets its BSP flag on the processor that
  // won the boot-strap selection (processor 0) and clears it on every other one, whatever an
  // earlier boot phase left; after that only software changes it.
  uint64_t apic_base = msrs_.contains(kApicBaseMsr) ? msrs_[kApicBaseMsr] : kApicBaseAtPowerOn;
  msrs_[kApicBaseMsr] =
      index_ == 0 ? (apic_base | kApicBaseBspFlag) : (apic_base & ~kApicBaseBspFlag);
}

bool Processor::HasMsr(uint32_t index) const {
  return msrs_.contains(index);
}

std::optional<uint64_t> Processor::Msr(uint32_t index) const {
  auto found = msrs_.find(index);
  if (found == msrs_.end()) {
    return std::nullopt;
  }
  return found->second;
}

void Processor::SetMsr(uint32_t index, uint64_t value) {
  msrs_[index] = value;
}

CpuidResult Processor::Cpuid(uint32_t leaf, uint32_t sub_leaf) const {
  auto found = profile_.cpuid.find(CpuidKey(leaf, sub_leaf));
  if (found == profile_.cpuid.end()) {
    found = profile_.cpuid.find(CpuidKey(leaf, 0));
  }
  if (found == profile_.cpuid.end()) {
    return CpuidResult{0, 0, 0, 0};
  }
  CpuidResult result = found->second;
  const uint64_t miscellaneous_enable = Msr(kMiscEnableMsr).value_or(0);
  // One profile serves many processors; the facts that differ per processor come from here.
  if (leaf == kLeafFeatures) {
    result.Ebx = (result.Ebx & 0x00FFFFFF) | ((apic_id_ & 0xFF) << 24);
    result.Ecx = profile_.x2apic_capable ? (result.Ecx | kX2ApicFeatureBit)
                                         : (result.Ecx & ~kX2ApicFeatureBit);
  } else if (leaf == kLeafTopology) {
    result.Edx = apic_id_;
  } else if (leaf == kLeafHighestStandard &&
             (miscellaneous_enable & kMiscEnableLimitCpuidMaxval) != 0) {
    result.Eax = std::min(result.Eax, kLimitedHighestStandardLeaf);
  } else if (leaf == kLeafExtendedFeatures && (miscellaneous_enable & kMiscEnableXdDisable) != 0) {
    result.Edx &= ~kExecuteDisableFeatureBit;
  }
  return result;
}

CpuidResult Processor::ExecuteCpuid(uint32_t leaf, uint32_t sub_leaf) {
  ++cpuid_count;
  if (leaf == kLeafFeatures && HasMsr(kMicrocodeSignatureMsr)) {
    msrs_[kMicrocodeSignatureMsr] = static_cast<uint64_t>(microcode_revision) << 32;
  }
  return Cpuid(leaf, sub_leaf);
}

uint64_t Processor::ExecuteRdmsr(uint32_t index) {
  if (auto apic_register = X2ApicRegister(index)) {
    return *apic_register;
  }
  auto value = Msr(index);
  if (!value) {
    RaiseFault(kGeneralProtection, "rdmsr of absent MSR " + HexText(index));
    return 0;
  }
  return *value;
}

void Processor::ExecuteWrmsr(uint32_t index, uint64_t value) {
  if (WriteX2ApicRegister(*this, index, value)) {
    msr_writes.push_back(MsrWrite{index, value});
    return;
  }
  if (!HasMsr(index)) {
    RaiseFault(kGeneralProtection,
               "wrmsr of absent MSR " + HexText(index) + " value " + HexText(value));
    return;
  }
  if (auto refusal = WriteRefusal(*this, index, value)) {
    RaiseFault(kGeneralProtection, *refusal + " " + HexText(index) + " value " + HexText(value));
    return;
  }
  msrs_[index] = value;
  msr_writes.push_back(MsrWrite{index, value});
  instruction_trace.push_back("wrmsr");
  if (index == kMicrocodeUpdateTriggerMsr) {
    LoadMicrocodeUpdate(value);
  }
  if (index == kApicBaseMsr && (value & kApicBaseBspFlag) != 0 && Machine::Active() != nullptr) {
    Machine::Active()->NoteBspFlagSet(index_);
  }
}

// The single point where a processor fault takes effect: it is logged, then delivered through the
// IDT as the hardware would. A handler that returns to the faulting instruction would fault again
// for ever; the simulator says so and goes on with the access skipped (a read yields 0).
void Processor::RaiseFault(uint8_t vector, const std::string& what, uint64_t error_code) {
  faults.push_back(ProcessorFault{vector, what, error_code});
  if (Machine::Current() != this) {
    return; // a processor outside a running machine only logs
  }
  InterruptFrame frame;
  frame.vector = vector;
  frame.error_code = error_code;
  frame.rip = instruction_address;
  InterruptResult result = DeliverInterrupt(*this, frame);
  if (result.outcome != InterruptOutcome::kNotDelivered && result.context.Rip == frame.rip) {
    if (Machine* machine = Machine::Active()) {
      machine->ReportHazard("processor " + std::to_string(index_) + ": " + what +
                            " returned to the faulting instruction, which would fault for ever");
    }
  }
}

void Processor::WriteRegister(const char* name, uint64_t& reg, uint64_t value) {
  reg = value;
  register_writes.push_back(RegisterWrite{name, value});
  instruction_trace.push_back(std::string("mov ") + name);
}

void Processor::ExecuteWbinvd() {
  ++wbinvd_count;
  instruction_trace.push_back("wbinvd");
}

void Processor::ExecuteInvd() {
  ++invd_count;
  instruction_trace.push_back("invd");
}

} // namespace sim
