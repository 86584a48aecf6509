// The local APICs of the processors and the I/O APIC. In xAPIC mode a processor reaches its own
// APIC through one memory-mapped page at the default APIC base (answered for whichever processor
// makes the access); in x2APIC mode through MSRs 0x800 and on. A write of the ICR's low half sends
// an IPI: INIT, start-up (which makes an AP run what the start-up code in the named page does) or
// a fixed interrupt, to an APIC ID or by shorthand.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/apic_addresses.h"
#include "sim/machine/machine.h"

namespace sim {

constexpr uint64_t kLocalApicSize = 0x1000;
// Version 0x14 with six LVT entries (bits 23-16 hold the highest entry's index).
constexpr uint32_t kLocalApicVersion = 0x00050014;
constexpr uint64_t kIoApicSize = 0x1000;

// Where an application processor is between IPIs.
// After power-on (RESET) and after each INIT an AP waits for a start-up IPI; a start-up IPI in
// any other state is ignored.
enum class ApRunState {
  kReset,         // since power-on: waiting for a start-up IPI, EAX the self-test result
  kWaitForSipi,   // after INIT: waiting for a start-up IPI, EAX 0
  kAnswerPending, // a start-up IPI was accepted by a processor that answers late; it has not
                  // begun the start-up code yet, and an INIT meanwhile cancels the answer
  kStarting,      // a start-up IPI was accepted; the start-up code runs
  kRunning,       // inside the procedure the start-up code called
  kHalted,        // the start-up code halted it
};

// One IPI as the sending processor's ICR gave it.
struct IpiRecord {
  uint32_t sender; // processor index
  uint32_t icr_low;
  uint32_t destination;          // ICR high half (xAPIC: ID in bits 31-24)
  std::vector<uint32_t> targets; // processor indexes reached
  // What the targets did with a fixed, lowest-priority, SMI or NMI message, or why it was not
  // delivered; empty for INIT and start-up.
  std::string note;
};

// What one start-up IPI made an AP do, kept with the processor that halted at its end: the one
// the IPI woke, or the old BSP when the procedure exchanged roles with it (a BSP switch), which
// then returned into the woken one's procedure runner and halted in its place.
struct ApStartup {
  uint64_t buffer = 0;
  uint32_t woken = 0;   // the processor the start-up IPI reached
  bool counted = false; // the counting phase wrote its ApTable entry
  bool procedure_called = false;
  uint64_t stack_top = 0;     // top of the stack slot it takes (RSP starts 0x20 below it)
  std::string halted_because; // when it halted without running the procedure
};

class IoApicDevice;

class LocalApicDevice : public MmioDevice {
public:
  explicit LocalApicDevice(Machine& machine);
  ~LocalApicDevice() override;
  // The device of the powered-on machine, or null.
  static LocalApicDevice* Active();

  uint64_t Read(uint64_t address, unsigned size) override;
  void Write(uint64_t address, unsigned size, uint64_t value) override;
  // x2APIC MSRs of the calling processor; nullopt / false when the processor is not in x2APIC
  // mode or the index is no APIC register.
  std::optional<uint64_t> ReadX2Apic(const Processor& cpu, uint32_t msr);
  bool WriteX2Apic(Processor& cpu, uint32_t msr, uint64_t value);

  // For tests and scenarios.
  uint32_t Register(size_t processor, uint32_t offset);
  // A register as software would write it (an LVT entry stays masked while the APIC is
  // software-disabled); the firmware's earlier boot phases set the BSP's up this way.
  void SetRegister(size_t processor, uint32_t offset, uint32_t value);
  // The delivery-status bit of every xAPIC ICR stays set after a send, as if no IPI were ever
  // accepted. An x2APIC ICR has no such bit, so this changes nothing in x2APIC mode.
  void SetDeliveryStatusSticks(bool sticks);
  // Virtual time processor k takes from a start-up IPI to the procedure the start-up code calls
  // (not in the counting phase); it runs the start-up code meanwhile.
  void SetStartupLatency(size_t processor, uint64_t ns);
  ApRunState run_state(size_t processor);
  // A BSP switch: each processor goes on where the other was (the new BSP in the BSP's code, the
  // old one in the procedure the new one ran).
  void ExchangeRunStates(size_t a, size_t b);
  std::vector<IpiRecord> ipis();
  // The IPIs sent since the first `first` of them: what one step sent, at the cost of that step.
  size_t ipi_count();
  std::vector<IpiRecord> IpisFrom(size_t first);
  std::vector<ApStartup> startups(size_t processor);
  IoApicDevice& io_apic() { return *io_apic_; }

private:
  struct State {
    std::map<uint32_t, uint32_t> registers; // by xAPIC offset
    ApRunState run_state = ApRunState::kReset;
    uint32_t startup_eax = 0; // EAX when the start-up code begins: the power-on self-test, or 0
    uint64_t startup_latency_ns = 0;
    uint64_t answers = 0; // start-up IPIs accepted, so that a late answer knows it is current
    std::vector<ApStartup> startups;
  };

  uint32_t ReadRegister(const Processor& cpu, uint32_t offset);
  void WriteRegister(Processor& cpu, uint32_t offset, uint32_t value);
  void SendIpi(Processor& sender, uint32_t low, uint32_t high);
  std::vector<uint32_t> Targets(const Processor& sender, uint32_t low, uint32_t destination);
  void DeliverInit(const Processor& sender, uint32_t target);
  void DeliverStartup(const Processor& sender, uint32_t target, uint32_t vector);
  void RunStartup(uint32_t target, uint64_t buffer, uint64_t sender_cr3);
  // With mutex_ held: the new state, and its event (why: the reason of a halt, if any).
  void SetRunState(uint32_t target, ApRunState run_state, const std::string& why = "");
  // Fixed and lowest-priority interrupts, NMI and SMI (interrupt_messages.cpp); returns what the
  // target did with it.
  std::string DeliverInterruptMessage(const Processor& sender, uint32_t target, uint32_t mode,
                                      uint8_t vector);
  void AnswerLate(uint32_t target, uint64_t buffer, uint64_t sender_cr3, uint64_t answer_ns);

  Machine& machine_;
  std::mutex mutex_;
  std::vector<State> states_;
  std::vector<IpiRecord> ipis_;
  bool delivery_sticks_ = false;
  std::unique_ptr<IoApicDevice> io_apic_;
};

// The I/O APIC: a byte-wide index register at its base and a 32-bit data window at base + 0x10
// over the version register and the redirection table.
class IoApicDevice : public MmioDevice {
public:
  explicit IoApicDevice(Machine& machine) : machine_(machine) {}
  uint64_t Read(uint64_t address, unsigned size) override;
  void Write(uint64_t address, unsigned size, uint64_t value) override;
  uint32_t Register(uint8_t index);
  // Every write to the data window in order: {index, value}.
  std::vector<std::pair<uint8_t, uint32_t>> writes();

private:
  uint32_t Value(uint8_t index) const; // with mutex_ held

  Machine& machine_;
  std::mutex mutex_;
  uint8_t index_ = 0;
  std::map<uint8_t, uint32_t> registers_;
  std::vector<std::pair<uint8_t, uint32_t>> writes_;
};

// Processor::ExecuteWrmsr asks this first: true when the MSR is an x2APIC register it took.
bool WriteX2ApicRegister(Processor& cpu, uint32_t msr, uint64_t value);

// Whether cpu's local APIC is software-enabled (bit 8 of its spurious-vector register); true when
// no machine is on.
bool ApicSoftwareEnabled(const Processor& cpu);

} // namespace sim
