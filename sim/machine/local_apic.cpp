// The local APIC registers of each processor, in xAPIC mode through the memory-mapped page and in
// x2APIC mode through MSRs, and the sending of IPIs through the ICR.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/host_jitter.h"
#include "sim/machine/apic_addresses.h"
#include "sim/machine/hex_text.h"

#include <atomic>

#include "sim/machine/ap_startup.h"
#include "sim/machine/reset_state.h"
#include "sim/machine/wake_up_buffer_format.h"

namespace sim {
namespace {

constexpr uint32_t kX2ApicFirstMsr = 0x800;
constexpr uint32_t kX2ApicLastMsr = 0x8FF;

constexpr uint32_t kIdRegister = 0x20;
constexpr uint32_t kVersionRegister = 0x30;
constexpr uint32_t kDestinationFormatRegister = 0xE0;
constexpr uint32_t kSpuriousPowerUp = 0xFF; // vector 0xFF, APIC software-disabled
constexpr uint32_t kFlatModel = 0xFFFFFFFF;
constexpr uint32_t kIcrLow = 0x300;
constexpr uint32_t kIcrHigh = 0x310;
constexpr uint32_t kLvtTimer = 0x320;
constexpr uint32_t kLvtLast = 0x370;

constexpr uint32_t kDeliveryPending = 1u << 12;
constexpr uint32_t kLevelTriggered = 1u << 15;
constexpr uint32_t kAssert = 1u << 14;
constexpr uint32_t kLvtMasked = 0x10000;
constexpr uint32_t kModeInit = 5, kModeStartup = 6;
constexpr uint8_t kIoApicFirstRedirection = 0x10;
constexpr uint8_t kIoApicPins = 24;
constexpr uint32_t kShorthandSelf = 1, kShorthandAll = 2, kShorthandOthers = 3;

std::atomic<LocalApicDevice*> active_device{nullptr};

bool ApicEnabledIn(const Processor& cpu, uint64_t mode_bits) {
  uint64_t base = cpu.Msr(kApicBaseMsr).value_or(0);
  return (base & mode_bits) == mode_bits;
}

bool InX2ApicMode(const Processor& cpu) {
  return ApicEnabledIn(cpu, kApicGlobalEnable | kApicX2ApicMode);
}

const char* RunStateName(ApRunState state) {
  switch (state) {
  case ApRunState::kReset:
    return "reset";
  case ApRunState::kWaitForSipi:
    return "wait_for_sipi";
  case ApRunState::kAnswerPending:
    return "answer_pending";
  case ApRunState::kStarting:
    return "starting";
  case ApRunState::kRunning:
    return "running";
  case ApRunState::kHalted:
    break;
  }
  return "halted";
}

const char* DeliveryModeName(uint32_t mode) {
  static const char* const names[] = {"fixed", "lowest_priority", "smi",     "reserved", "nmi",
                                      "init",  "startup",         "reserved"};
  return names[mode & 7];
}

const char* ShorthandName(uint32_t shorthand) {
  static const char* const names[] = {"none", "self", "all", "all_but_self"};
  return names[shorthand & 3];
}

bool IsLvtRegister(uint32_t offset) {
  return offset >= kLvtTimer && offset <= kLvtLast && offset % 0x10 == 0;
}

// The registers after power-up, RESET or INIT: the spurious-vector register 0xFF (software-
// disabled), every LVT entry masked, the destination format flat; everything else 0, so the timer
// is stopped (initial and current count 0), nothing is pending (IRR, ISR) and the ICR, TPR and
// logical destination are clear. The ID and version registers are not kept here.
std::map<uint32_t, uint32_t> PowerUpRegisters() {
  std::map<uint32_t, uint32_t> registers = {{kSpuriousRegister, kSpuriousPowerUp},
                                            {kDestinationFormatRegister, kFlatModel}};
  for (uint32_t lvt = kLvtTimer; lvt <= kLvtLast; lvt += 0x10) {
    registers[lvt] = kLvtMasked;
  }
  return registers;
}

// While the APIC is software-disabled every LVT entry stays masked: a write that would unmask one
// keeps the mask, and disabling the APIC masks them all.
void WriteSoftwareEnabledAware(std::map<uint32_t, uint32_t>& registers, uint32_t offset,
                               uint32_t value) {
  const bool enabled = (registers[kSpuriousRegister] & kApicSoftwareEnable) != 0;
  registers[offset] = IsLvtRegister(offset) && !enabled ? value | kLvtMasked : value;
  if (offset == kSpuriousRegister && (value & kApicSoftwareEnable) == 0) {
    for (uint32_t lvt = kLvtTimer; lvt <= kLvtLast; lvt += 0x10) {
      registers[lvt] |= kLvtMasked;
    }
  }
}

// A start-up IPI is taken only in the wait-for-SIPI state, which an AP enters at power-on (after
// its self-test) and at each INIT; in every other state it is ignored.
bool WaitsForStartup(ApRunState state) {
  return state == ApRunState::kReset || state == ApRunState::kWaitForSipi;
}

} // namespace

LocalApicDevice::LocalApicDevice(Machine& machine)
    : machine_(machine), io_apic_(std::make_unique<IoApicDevice>(machine)) {
  states_.resize(machine.processor_count());
  for (size_t k = 0; k < states_.size(); ++k) {
    states_[k].registers = PowerUpRegisters();
    states_[k].startup_eax = machine.processor(k).self_test_result();
  }
  machine_.MapMmio(kIoApicBase, kIoApicSize, io_apic_.get());
  active_device.store(this);
}

LocalApicDevice::~LocalApicDevice() {
  active_device.store(nullptr);
}

LocalApicDevice* LocalApicDevice::Active() {
  return active_device.load();
}

uint32_t LocalApicDevice::ReadRegister(const Processor& cpu, uint32_t offset) {
  switch (offset) {
  case kIdRegister:
    return InX2ApicMode(cpu) ? cpu.apic_id() : (cpu.apic_id() & 0xFF) << 24;
  case kVersionRegister:
    return kLocalApicVersion;
  default: {
    std::lock_guard lock(mutex_);
    auto found = states_[cpu.index()].registers.find(offset);
    return found == states_[cpu.index()].registers.end() ? 0 : found->second;
  }
  }
}

void LocalApicDevice::WriteRegister(Processor& cpu, uint32_t offset, uint32_t value) {
  if (offset == kIdRegister || offset == kVersionRegister) {
    return; // read-only here
  }
  {
    std::lock_guard lock(mutex_);
    WriteSoftwareEnabledAware(states_[cpu.index()].registers, offset, value);
  }
  if (offset == kIcrLow) {
    SendIpi(cpu, value, ReadRegister(cpu, kIcrHigh));
  }
  if (offset == kSpuriousRegister && (value & kApicSoftwareEnable) != 0) {
    TakePendingInterrupts(cpu); // what the disabled APIC held comes in now
  }
}

bool ApicSoftwareEnabled(const Processor& cpu) {
  LocalApicDevice* apic = LocalApicDevice::Active();
  return apic == nullptr ||
         (apic->Register(cpu.index(), kSpuriousRegister) & kApicSoftwareEnable) != 0;
}

uint64_t LocalApicDevice::Read(uint64_t address, unsigned size) {
  Processor* cpu = Machine::Current();
  if (cpu == nullptr || size != 4) {
    machine_.ReportHazard("local APIC register read that is not a 32-bit read by a processor");
    return ~0u;
  }
  // A globally disabled APIC does not decode its page, nor does one in x2APIC mode.
  if (!ApicEnabledIn(*cpu, kApicGlobalEnable) || InX2ApicMode(*cpu)) {
    machine_.ReportHazard("local APIC register read on processor " + std::to_string(cpu->index()) +
                          " while its APIC is globally disabled or in x2APIC mode");
    return ~0u;
  }
  return ReadRegister(*cpu, static_cast<uint32_t>(address - kLocalApicBase));
}

void LocalApicDevice::Write(uint64_t address, unsigned size, uint64_t value) {
  Processor* cpu = Machine::Current();
  if (cpu == nullptr || size != 4) {
    machine_.ReportHazard("local APIC register write that is not a 32-bit write by a processor");
    return;
  }
  if (!ApicEnabledIn(*cpu, kApicGlobalEnable) || InX2ApicMode(*cpu)) {
    machine_.ReportHazard("local APIC register write on processor " + std::to_string(cpu->index()) +
                          " while its APIC is globally disabled or in x2APIC mode");
    return;
  }
  WriteRegister(*cpu, static_cast<uint32_t>(address - kLocalApicBase),
                static_cast<uint32_t>(value));
}

std::optional<uint64_t> LocalApicDevice::ReadX2Apic(const Processor& cpu, uint32_t msr) {
  if (msr < kX2ApicFirstMsr || msr > kX2ApicLastMsr || !InX2ApicMode(cpu)) {
    return std::nullopt;
  }
  uint32_t offset = (msr - kX2ApicFirstMsr) << 4;
  if (offset == kIcrLow) {
    // The x2APIC ICR has no delivery-status bit: bit 12 is reserved and reads 0.
    uint32_t low = ReadRegister(cpu, kIcrLow) & ~kDeliveryPending;
    return (uint64_t(ReadRegister(cpu, kIcrHigh)) << 32) | low;
  }
  return ReadRegister(cpu, offset);
}

bool LocalApicDevice::WriteX2Apic(Processor& cpu, uint32_t msr, uint64_t value) {
  if (msr < kX2ApicFirstMsr || msr > kX2ApicLastMsr || !InX2ApicMode(cpu)) {
    return false;
  }
  uint32_t offset = (msr - kX2ApicFirstMsr) << 4;
  if (offset == kIcrLow) {
    {
      std::lock_guard lock(mutex_);
      states_[cpu.index()].registers[kIcrHigh] = static_cast<uint32_t>(value >> 32);
    }
  }
  WriteRegister(cpu, offset, static_cast<uint32_t>(value));
  return true;
}

std::vector<uint32_t> LocalApicDevice::Targets(const Processor& sender, uint32_t low,
                                               uint32_t destination) {
  std::vector<uint32_t> targets;
  const uint32_t shorthand = (low >> 18) & 3;
  const bool x2apic = InX2ApicMode(sender);
  for (size_t k = 0; k < machine_.processor_count(); ++k) {
    const Processor& cpu = machine_.processor(k);
    bool self = &cpu == &sender;
    bool reached = false;
    switch (shorthand) {
    case kShorthandSelf:
      reached = self;
      break;
    case kShorthandAll:
      reached = true;
      break;
    case kShorthandOthers:
      reached = !self;
      break;
    default:
      reached = x2apic ? cpu.apic_id() == destination : (cpu.apic_id() & 0xFF) == destination >> 24;
    }
    if (reached) {
      targets.push_back(static_cast<uint32_t>(k));
    }
  }
  if (targets.empty() && shorthand == 0) {
    machine_.ReportHazard("IPI from processor " + std::to_string(sender.index()) + " to APIC ID " +
                          HexText(x2apic ? destination : destination >> 24) +
                          ", which no processor has");
  }
  return targets;
}

// In xAPIC mode the ICR shows the send pending (bit 12) until the IPI is accepted; an x2APIC ICR
// has no such bit, the IPI being sent on the write.
void LocalApicDevice::SendIpi(Processor& sender, uint32_t low, uint32_t high) {
  const uint32_t pending = InX2ApicMode(sender) ? 0 : kDeliveryPending;
  {
    std::lock_guard lock(mutex_);
    states_[sender.index()].registers[kIcrLow] = low | pending;
  }
  std::vector<uint32_t> targets = Targets(sender, low, high);
  const uint32_t mode = (low >> 8) & 7;
  // A level-triggered INIT without assert is the de-assert message, which changes nothing.
  const bool deassert = mode == kModeInit && (low & kLevelTriggered) != 0 && (low & kAssert) == 0;
  machine_.events().Record(static_cast<int>(sender.index()), "ipi",
                           {{"mode", deassert ? "init_deassert" : DeliveryModeName(mode)},
                            {"shorthand", ShorthandName((low >> 18) & 3)},
                            {"vector", low & 0xFF},
                            {"to", targets}});
  std::string note;
  for (uint32_t target : targets) {
    if (deassert) {
      continue;
    }
    if (mode == kModeInit) {
      DeliverInit(sender, target);
    } else if (mode == kModeStartup) {
      DeliverStartup(sender, target, low & 0xFF);
    } else {
      note +=
          (note.empty() ? "" : "; ") + DeliverInterruptMessage(sender, target, mode, low & 0xFF);
    }
  }
  std::lock_guard lock(mutex_);
  ipis_.push_back({sender.index(), low, high, targets, note});
  if (!delivery_sticks_ || pending == 0) {
    states_[sender.index()].registers[kIcrLow] = low & ~kDeliveryPending;
  }
}

void LocalApicDevice::DeliverInit(const Processor& sender, uint32_t target) {
  if (target == sender.index() || machine_.OnMainThread(target)) {
    machine_.ReportHazard("INIT sent to processor " + std::to_string(target) +
                              ", which runs the driver's BSP code",
                          static_cast<int>(target));
    return;
  }
  // What the target does without waiting takes no virtual time: the tail of a procedure that has
  // just finished is done before the INIT arrives, while one still running or waiting is not.
  // From the OS hand-off on (Machine::InitAbandonsWork), one asleep in virtual time (a procedure
  // of other code taking its time, or stuck in the start-up code) has what it ran abandoned, as on
  // hardware; before it, and for one that runs without sleeping, the INIT is a hazard.
  machine_.SettleProcessor(target);
  // INIT is not held off by the exception handler's stop loop: the processor leaves it, whatever
  // it was running when it stopped.
  const int stopped_in = machine_.processor(target).stopped_in_vector.load();
  const bool left_stop_loop = machine_.LeaveStopLoop(target);
  // A processor stopped in the start-up code holds no lock and writes nothing: INIT resets it as
  // on hardware, and it stops again at every later start-up.
  bool running = false;
  if (!left_stop_loop) {
    std::lock_guard lock(mutex_);
    const ApRunState run_state = states_[target].run_state;
    const bool stopped_in_startup =
        run_state == ApRunState::kStarting && machine_.processor(target).stops_in_startup();
    running = (run_state == ApRunState::kStarting && !stopped_in_startup) ||
              run_state == ApRunState::kRunning;
  }
  if (running && machine_.InitAbandonsWork() && machine_.pacing().Reset(target)) {
    machine_.WaitIdle(target);
    running = false;
  }
  std::lock_guard lock(mutex_);
  State& state = states_[target];
  if (running) {
    machine_.ReportHazard("INIT sent to processor " + std::to_string(target) +
                              " while it still runs driver code",
                          static_cast<int>(target));
    return;
  }
  // The processor is halted (or parked in the stop loop), so nothing of its own touches its state
  // while INIT resets it. The reset APIC holds no request any more.
  state.registers = PowerUpRegisters();
  machine_.processor(target).pending_interrupts.Clear();
  EnterInitState(machine_.processor(target));
  SetRunState(target, ApRunState::kWaitForSipi,
              left_stop_loop ? "INIT took it out of the exception handler's stop loop (vector " +
                                   std::to_string(stopped_in) + ")"
                             : "");
  state.startup_eax = 0; // INIT runs no self-test
}

void LocalApicDevice::SetRunState(uint32_t target, ApRunState run_state, const std::string& why) {
  states_[target].run_state = run_state;
  nlohmann::json detail = {{"state", RunStateName(run_state)}};
  if (!why.empty()) {
    detail["reason"] = why;
  }
  machine_.events().Record(static_cast<int>(target), "ap_state", std::move(detail));
}

void LocalApicDevice::DeliverStartup(const Processor& sender, uint32_t target, uint32_t vector) {
  const uint64_t buffer = uint64_t(vector) << 12;
  {
    std::lock_guard lock(mutex_);
    if (machine_.OnMainThread(target) || !WaitsForStartup(states_[target].run_state)) {
      return;
    }
    SetRunState(target, ApRunState::kStarting);
  }
  if (!Machine::IsMemory(buffer, 0x1000)) {
    machine_.ReportHazard("start-up IPI with vector " + HexText(vector) + " names page " +
                              HexText(buffer) + ", which is not memory",
                          static_cast<int>(target));
    std::lock_guard lock(mutex_);
    SetRunState(target, ApRunState::kHalted, "the start-up page is not memory");
    return;
  }
  const uint64_t sender_cr3 = sender.cr3;
  const bool counting = WakeUpPageAt(buffer).Data.BistCollect != 0;
  if (!counting && machine_.processor(target).stops_in_startup() &&
      machine_.processor(target).answer_delay_ns() == 0) {
    return; // it stops in the start-up code at once, and runs nothing more until an INIT
  }
  const uint64_t delay_ns = machine_.processor(target).answer_delay_ns();
  if (delay_ns != 0) {
    AnswerLate(target, buffer, sender_cr3, machine_.clock().now_ns() + delay_ns);
    return;
  }
  // The counting phase never waits for anything, so it is complete when the IPI is: the sender's
  // wait after it then sees every answer, as on hardware with its fixed delay.
  machine_.PostWakeUp(
      target, [this, target, buffer, sender_cr3] { RunStartup(target, buffer, sender_cr3); });
  HostJitter(target); // the sender goes on the later, the higher the target's number
  if (counting) {
    machine_.WaitIdle(target);
  }
}

// A processor that answers late begins the start-up code at answer_ns, and reads the buffer only
// then: an answer to the counting wake-up that comes after the sender stopped counting finds
// BistCollect clear. An INIT before answer_ns cancels the answer.
void LocalApicDevice::AnswerLate(uint32_t target, uint64_t buffer, uint64_t sender_cr3,
                                 uint64_t answer_ns) {
  uint64_t answer;
  {
    std::lock_guard lock(mutex_);
    SetRunState(target, ApRunState::kAnswerPending);
    answer = ++states_[target].answers;
  }
  machine_.PostWakeUp(target, [this, target, buffer, sender_cr3, answer_ns, answer] {
    if (!machine_.SleepUntil(answer_ns)) {
      return;
    }
    {
      std::lock_guard lock(mutex_);
      State& state = states_[target];
      if (state.answers != answer || state.run_state != ApRunState::kAnswerPending) {
        return; // an INIT came first
      }
      SetRunState(target, ApRunState::kStarting);
    }
    RunStartup(target, buffer, sender_cr3);
  });
}

void LocalApicDevice::RunStartup(uint32_t target, uint64_t buffer, uint64_t sender_cr3) {
  uint32_t eax;
  uint64_t latency_ns;
  {
    std::lock_guard lock(mutex_);
    eax = states_[target].startup_eax;
    latency_ns = states_[target].startup_latency_ns;
  }
  const bool counting = WakeUpPageAt(buffer).Data.BistCollect != 0;
  ApStartup outcome;
  try {
    // A power-off during the latency ends the wake-up: the processor never reaches the code.
    if (latency_ns != 0 && !counting &&
        !machine_.SleepUntil(machine_.clock().now_ns() + latency_ns)) {
      return;
    }
    if (!counting && machine_.processor(target).stops_in_startup()) {
      machine_.SleepUntil(ApPacing::kNever); // stopped in the start-up code until an INIT
      return;
    }
    outcome = ExecuteStartupCode(machine_, machine_.processor(target), buffer, eax, sender_cr3,
                                 [this, target] {
                                   std::lock_guard lock(mutex_);
                                   SetRunState(target, ApRunState::kRunning);
                                 });
  } catch (const ApResetByInit&) {
    return; // the INIT that ended the sleep resets the processor
  }
  // The procedure may have exchanged roles with the BSP: the processor that halts is the one this
  // thread is now, and what it ran to its halt is its own record.
  const size_t halted = Machine::Current()->index();
  outcome.woken = target;
  std::lock_guard lock(mutex_);
  SetRunState(halted, ApRunState::kHalted, outcome.halted_because);
  states_[halted].startups.push_back(outcome);
}

void LocalApicDevice::ExchangeRunStates(size_t a, size_t b) {
  std::lock_guard lock(mutex_);
  std::swap(states_.at(a).run_state, states_.at(b).run_state);
}

void LocalApicDevice::SetStartupLatency(size_t processor, uint64_t ns) {
  std::lock_guard lock(mutex_);
  states_.at(processor).startup_latency_ns = ns;
}

uint32_t LocalApicDevice::Register(size_t processor, uint32_t offset) {
  return ReadRegister(machine_.processor(processor), offset);
}

void LocalApicDevice::SetRegister(size_t processor, uint32_t offset, uint32_t value) {
  std::lock_guard lock(mutex_);
  WriteSoftwareEnabledAware(states_.at(processor).registers, offset, value);
}

void LocalApicDevice::SetDeliveryStatusSticks(bool sticks) {
  std::lock_guard lock(mutex_);
  delivery_sticks_ = sticks;
}

ApRunState LocalApicDevice::run_state(size_t processor) {
  std::lock_guard lock(mutex_);
  return states_.at(processor).run_state;
}

std::vector<IpiRecord> LocalApicDevice::ipis() {
  std::lock_guard lock(mutex_);
  return ipis_;
}

size_t LocalApicDevice::ipi_count() {
  std::lock_guard lock(mutex_);
  return ipis_.size();
}

std::vector<IpiRecord> LocalApicDevice::IpisFrom(size_t first) {
  std::lock_guard lock(mutex_);
  return {ipis_.begin() + static_cast<ptrdiff_t>(std::min(first, ipis_.size())), ipis_.end()};
}

std::vector<ApStartup> LocalApicDevice::startups(size_t processor) {
  std::lock_guard lock(mutex_);
  return states_.at(processor).startups;
}

uint64_t IoApicDevice::Read(uint64_t address, unsigned size) {
  std::lock_guard lock(mutex_);
  uint64_t offset = address - kIoApicBase;
  if (offset == 0 && size == 1) {
    return index_;
  }
  if (offset == 0x10 && size == 4) {
    return Value(index_);
  }
  machine_.ReportHazard("I/O APIC read of " + std::to_string(size) + " bytes at " +
                        HexText(address));
  return ~0ull;
}

void IoApicDevice::Write(uint64_t address, unsigned size, uint64_t value) {
  std::lock_guard lock(mutex_);
  uint64_t offset = address - kIoApicBase;
  if (offset == 0 && size == 1) {
    index_ = static_cast<uint8_t>(value);
    return;
  }
  if (offset == 0x10 && size == 4) {
    registers_[index_] = static_cast<uint32_t>(value);
    writes_.push_back({index_, static_cast<uint32_t>(value)});
    return;
  }
  machine_.ReportHazard("I/O APIC write of " + std::to_string(size) + " bytes at " +
                        HexText(address));
}

uint32_t IoApicDevice::Register(uint8_t index) {
  std::lock_guard lock(mutex_);
  return Value(index);
}

// After reset every redirection entry is masked (bit 16 of its low half); every other register
// not written reads 0 here.
uint32_t IoApicDevice::Value(uint8_t index) const {
  auto found = registers_.find(index);
  if (found != registers_.end()) {
    return found->second;
  }
  const bool entry_low = index >= kIoApicFirstRedirection &&
                         index < kIoApicFirstRedirection + 2 * kIoApicPins &&
                         (index - kIoApicFirstRedirection) % 2 == 0;
  return entry_low ? kLvtMasked : 0;
}

std::vector<std::pair<uint8_t, uint32_t>> IoApicDevice::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::optional<uint64_t> Processor::X2ApicRegister(uint32_t index) const {
  LocalApicDevice* device = LocalApicDevice::Active();
  if (device == nullptr) {
    return std::nullopt;
  }
  return device->ReadX2Apic(*this, index);
}

bool WriteX2ApicRegister(Processor& cpu, uint32_t msr, uint64_t value) {
  LocalApicDevice* device = LocalApicDevice::Active();
  return device != nullptr && device->WriteX2Apic(cpu, msr, value);
}

} // namespace sim
