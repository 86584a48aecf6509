// The simulated machine: N logical processors, identity-mapped physical memory, one virtual clock,
// and device models behind MMIO and I/O ports. The driver's primitives (driver/arch/primitives.h)
// act on the processor the calling host thread currently is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/arch/primitives.h"
#include "sim/machine/ap_pacing.h"
#include "sim/machine/event_log.h"
#include "sim/machine/pending_interrupts.h"
#include "sim/machine/startup_check_config.h"

namespace sim {

// What a processor is: its identity and what CPUID and its MSRs answer.
struct ProcessorProfile {
  std::string name = "default";
  // CPUID leaves: key (leaf << 32) | sub-leaf. A leaf queried with a sub-leaf the profile lacks
  // answers its sub-leaf 0 entry; an absent leaf answers zeros.
  std::map<uint64_t, CpuidResult> cpuid;
  // MSRs the processor has, with their values at power-on. An access to any other MSR is a #GP.
  std::map<uint32_t, uint64_t> msrs;
  uint32_t variable_mtrr_count = 8; // VCNT, in MSR 0xFE bits 7-0
  bool x2apic_capable = false;
  // The physical-address width. The processor reports it in CPUID leaf 0x80000008, which it has
  // unless the profile's highest extended leaf stops below it (then the width must be 36).
  uint8_t physical_address_bits = 39;
  // Revision of the microcode an earlier boot phase loaded (0: none), and a processor that
  // refuses every update written to MSR 0x79.
  uint32_t microcode_revision = 0;
  bool rejects_microcode = false;
  // Per MSR, the bits the processor's model lets software change; a write that changes any other
  // bit (reserved or read-only) is a #GP. An entry replaces the default of that MSR
  // (DefaultMsrWritableBits, feature_registers.h); MSRs with neither take any value.
  std::map<uint32_t, uint64_t> msr_writable_bits;
};

struct ProcessorConfig {
  uint32_t apic_id = 0;
  uint32_t package = 0;
  ProcessorProfile profile;
  // What the built-in self-test at power-on leaves in EAX: 0 when it passed. Only a processor that
  // has not been through INIT since power-on still holds it.
  uint32_t self_test_result = 0;
  // Faults of a processor's start-up, for scenarios: it answers each start-up IPI only this long
  // after it (0: at once), or it stops in the start-up code of every wake-up that has a procedure
  // to call and never reaches it.
  uint64_t answer_delay_ns = 0;
  bool stops_in_startup = false;
};

// One control- or debug-register write, in the order the processor saw them.
struct RegisterWrite {
  std::string reg; // "cr0", "cr3", "cr4", "dr7", ...
  uint64_t value;
};

struct MsrWrite {
  uint32_t index;
  uint64_t value;
};

// One write of an update address to MSR 0x79 and whether the processor took the patch.
struct MicrocodeLoad {
  uint64_t data_address;
  bool accepted;
  uint32_t revision; // the patch's revision when accepted
};

// A fault the simulator detected in the driver's use of the processor (an absent MSR, ...). Each is
// logged here and delivered through the IDT; if the handler returns, the access reads 0 / writes
// nothing.
struct ProcessorFault {
  uint8_t vector; // 13 for #GP
  std::string what;
  uint64_t error_code = 0; // pushed for the exceptions that have one
};

class Processor {
public:
  Processor(uint32_t index, const ProcessorConfig& config);

  uint32_t index() const { return index_; }
  uint32_t apic_id() const { return apic_id_; }
  uint32_t package() const { return package_; }
  uint32_t self_test_result() const { return self_test_result_; }
  uint64_t answer_delay_ns() const { return answer_delay_ns_; }
  bool stops_in_startup() const { return stops_in_startup_; }
  const ProcessorProfile& profile() const { return profile_; }

  // Architectural state, read and written by the primitives and by tests.
  bool HasMsr(uint32_t index) const;
  std::optional<uint64_t> Msr(uint32_t index) const; // nullopt when absent
  void SetMsr(uint32_t index, uint64_t value);       // makes it present
  // The profile's answer with this processor's own facts laid over it: leaf 1 EBX bits 31-24
  // (initial APIC ID) and ECX bit 21 (x2APIC), leaf 0xB EDX (x2APIC ID); each only where the
  // profile has that leaf. Leaf 0x80000008 reports physical_address_bits (address_width.h).
  CpuidResult Cpuid(uint32_t leaf, uint32_t sub_leaf) const;
  // CPUID as executed: counted, and leaf 1 latches the microcode revision into MSR 0x8B.
  CpuidResult ExecuteCpuid(uint32_t leaf, uint32_t sub_leaf);
  // In x2APIC mode the APIC ID and version registers read as MSRs 0x802 and 0x803.
  std::optional<uint64_t> X2ApicRegister(uint32_t index) const;
  // A write of an update-data address to MSR 0x79: the patch header 48 bytes before it is checked
  // as the processor would (sizes, header version, signature or extended entry, platform bit,
  // checksums) and only an accepted patch changes the revision.
  void LoadMicrocodeUpdate(uint64_t data_address);

  // The instructions as the driver executes them: RDMSR / WRMSR with the #GP of an absent MSR
  // (recorded and logged), and the one place where a processor fault is raised.
  uint64_t ExecuteRdmsr(uint32_t index);
  void ExecuteWrmsr(uint32_t index, uint64_t value);
  void RaiseFault(uint8_t vector, const std::string& what, uint64_t error_code = 0);
  // A logged write of a control or debug register ("cr0", "dr7", ...).
  void WriteRegister(const char* name, uint64_t& reg, uint64_t value);
  void ExecuteWbinvd();
  void ExecuteInvd();

  uint64_t cr0 = 0x60000010; // CD and NW set, as after reset; a scenario's boot phase changes it
  uint64_t cr2 = 0, cr3 = 0, cr4 = 0, cr8 = 0;
  uint64_t dr[8] = {0, 0, 0, 0, 0, 0, 0xFFFF0FF0, 0x400};
  bool interrupt_flag = false;
  // Maskable interrupts waiting for interrupt_flag (TakePendingInterrupts lets them in).
  PendingInterrupts pending_interrupts;
  DescriptorRegister gdtr{}, idtr{};
  uint16_t cs = 0x38;
  uint16_t ds = 0x30, es = 0x30, fs = 0x30, gs = 0x30, ss = 0x30;
  // Where the driver called the primitive that is executing (its return address), when known: the
  // RIP of a fault it raises.
  uint64_t instruction_address = 0;
  // The vector whose handler runs now (-1: none), and the one the processor stopped in.
  std::atomic<int> handling_vector{-1};
  std::atomic<int> stopped_in_vector{-1};

  // Counters and logs that tests read.
  uint64_t wbinvd_count = 0, invd_count = 0, pause_count = 0, cpuid_count = 0;
  std::vector<RegisterWrite> register_writes;
  std::vector<MsrWrite> msr_writes; // only writes that took effect (not those that faulted)
  std::vector<MicrocodeLoad> microcode_loads;
  uint32_t microcode_revision = 0; // the microcode the processor runs now
  std::vector<ProcessorFault> faults;
  // Every state-changing privileged instruction in order: "mov cr0", "mov dr7", "wbinvd", "invd",
  // "wrmsr". Shows the order of cache flushes relative to the register writes.
  std::vector<std::string> instruction_trace;
  // Between the driver's cache-disable primitive and the one that enables caching again. Driver
  // code that the start-up code called (in_startup_procedure) and that runs with CR0.CD set
  // outside such a bracket runs uncached: a hazard, reported once per processor. The BSP's
  // caching is the earlier boot phase's choice and is not checked.
  bool in_cache_disable_bracket = false;
  bool in_startup_procedure = false;
  bool uncached_code_reported = false;
  // Set once the processor executed StopProcessor; it never runs again.
  std::atomic<bool> stopped{false};

private:
  uint32_t index_;
  uint32_t apic_id_;
  uint32_t package_;
  uint32_t self_test_result_;
  uint64_t answer_delay_ns_;
  bool stops_in_startup_;
  ProcessorProfile profile_;
  std::map<uint32_t, uint64_t> msrs_;
};

// One deterministic clock for the whole machine, in nanoseconds since power-on.
class VirtualClock {
public:
  explicit VirtualClock(uint64_t tsc_hz) : tsc_hz_(tsc_hz) {}
  uint64_t now_ns() const { return now_ns_.load(); }
  void Advance(uint64_t ns);
  uint64_t Tsc() const; // derived from now at tsc_hz
  uint64_t tsc_hz() const { return tsc_hz_; }
  // Called after each advance, and at each stop on its way (timer events of the firmware model
  // hang here).
  void OnAdvance(std::function<void(uint64_t now_ns)> listener);
  // An advance stops at the earliest time after now_ns that any of these names (nothing: no stop
  // wanted), so that what is due then happens at that time: a timer's deadline, each period.
  void StopAt(std::function<std::optional<uint64_t>(uint64_t now_ns)> next_stop);
  // The clock never passes limit_ns: an advance that would take it further stops at the limit
  // and then calls on_limit on the advancing thread (which need not return). Set before the
  // processors run; kNoLimit (the default) lifts it.
  static constexpr uint64_t kNoLimit = ~0ull;
  void SetLimit(uint64_t limit_ns, std::function<void()> on_limit);
  uint64_t limit_ns() const { return limit_ns_.load(); }
  // Set by the Machine: the APs are kept in step with every advance (see ap_pacing.h), and an
  // advance stops at each sleeping AP's wake-up time on its way. current() names the processor
  // the calling thread is (SIZE_MAX for none).
  void SetPacing(ApPacing* pacing, std::function<size_t()> current);

private:
  void NotifyListeners();
  // How far the clock may move from now towards end before something wants it to stop.
  uint64_t StepTowards(uint64_t now, uint64_t end);
  void AdvanceWithin(uint64_t ns); // an advance that stays within the limit

  uint64_t tsc_hz_;
  ApPacing* pacing_ = nullptr;
  std::function<size_t()> current_;
  std::atomic<uint64_t> now_ns_{0};
  std::atomic<uint64_t> limit_ns_{kNoLimit};
  std::function<void()> on_limit_;
  std::mutex listeners_mutex_;
  std::vector<std::function<void(uint64_t)>> listeners_;
  std::vector<std::function<std::optional<uint64_t>(uint64_t)>> stops_;
};

// A device model behind a range of physical addresses that is not memory. Read and Write receive
// the absolute physical address of the access; they may be called from any processor's thread.
class MmioDevice {
public:
  virtual ~MmioDevice() = default;
  virtual uint64_t Read(uint64_t address, unsigned size) = 0;
  virtual void Write(uint64_t address, unsigned size, uint64_t value) = 0;
};

struct PortWrite {
  uint16_t port;
  unsigned size;
  uint32_t value;
};

struct MachineConfig {
  std::vector<ProcessorConfig> processors; // processor 0 is the BSP
  uint64_t tsc_hz = 2'000'000'000;
  StartupCheckConfig startup_check;
};

// Physical memory is host memory: [kPhysicalBase, kPhysicalLimit) is reserved once per process at
// those host addresses, so the driver's addresses and its below-1 MiB / below-4 GiB rules are real.
// The limit stays below 0x7FFF7000, where AddressSanitizer keeps its shadow memory on x86-64.
constexpr uint64_t kPhysicalBase = 0x10000;
constexpr uint64_t kPhysicalLimit = 0x7FF00000;

class ProcessorThread;
class LockTurns;

// Thrown on the BSP's thread when the BSP stops (StopProcessor). The BSP's thread is the caller's,
// so it cannot park: whoever runs driver code on the BSP catches this and runs no more of it.
struct BspStopped {};

// Thrown on the main thread when the clock reaches the machine's virtual-time limit: the run ends
// there, whatever the driver waits for.
struct VirtualTimeLimitReached {};

class Machine {
public:
  // Powers the machine on: reserves (or zeroes) physical memory, gives the driver's globals their
  // load-time values, binds the calling thread as processor 0 (the BSP), and starts one host thread
  // per other processor. Only one Machine exists at a time.
  explicit Machine(const MachineConfig& config);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  static Machine* Active();

  size_t processor_count() const { return processors_.size(); }
  Processor& processor(size_t index) { return *processors_.at(index); }
  VirtualClock& clock() { return clock_; }
  const StartupCheckConfig& startup_check() const { return startup_check_; }

  // Runs fn as processor k on that processor's own host thread and waits for it to return
  // (k 0 runs on the calling thread if it is the BSP's thread). A call on processor k's own thread
  // runs fn inline. Returns early if processor k stops (StopProcessor) inside fn.
  void RunAs(size_t k, const std::function<void()>& fn);
  // Hands fn to application processor k (k > 0) without waiting; WaitIdle waits until k has run
  // everything handed to it, or has stopped.
  void Post(size_t k, std::function<void()> fn);
  void WaitIdle(size_t k);
  // The work of a wake-up (a start-up IPI) sent to AP k. Sent from the main thread it waits until
  // that thread next lets time pass or waits for a processor (a settling, WaitIdle, RunAs, Post,
  // a pause, power-off): then every wake-up it sent at this instant starts together. An AP that
  // starts early would otherwise take a lock before the next one is even woken, in the order the
  // host happens to run the threads. From any other thread it is posted at once.
  void PostWakeUp(size_t k, std::function<void()> fn);
  // Posts the wake-ups held back so far, in the order they were sent.
  void StartWakeUps();

  // Marks the calling processor stopped and parks its thread for ever. A parked thread is left
  // behind when the Machine is destroyed (it waits on a condition that is never signalled). On the
  // BSP it throws BspStopped instead.
  [[noreturn]] void StopCurrentProcessor();
  // An INIT takes AP k out of the stop loop it parked in: the processor gets a new thread, idle
  // and ready for a start-up IPI, and its old thread stays parked in the code it stopped in, as a
  // board abandons that code and its stack. False when k was not stopped or runs on the main
  // thread.
  bool LeaveStopLoop(size_t k);

  // Called where a processor spins waiting for another (PAUSE, the role exchange's waits): from
  // power-off on, an AP's thread parks there for good, so that a processor that would spin for
  // ever does not hold up power-off. The processor on the main thread goes on.
  void ParkIfPoweredOff();

  // Virtual time on the APs (see ap_pacing.h). On an AP's thread: sleeps until the clock reaches
  // wake_ns (ApPacing::kNever: until power-off); false when power-off ended it. Only what the
  // simulator runs on an AP sleeps; the driver's own code takes no virtual time there.
  bool SleepUntil(uint64_t wake_ns);
  // Waits until AP k has halted, sleeps, or spins waiting for another processor.
  void SettleProcessor(size_t k);
  ApPacing& pacing() { return *pacing_; }
  // Until the firmware announces the OS hand-off an INIT to an AP that still runs what it was
  // handed is a hazard: the driver's MP services never cut a procedure short. From then on the
  // firmware gives the processors up, and an INIT abandons what a sleeping AP runs, as on
  // hardware.
  void AllowInitToAbandonWork() { init_abandons_work_.store(true); }
  bool InitAbandonsWork() const { return init_abandons_work_.load(); }
  // The order in which APs take a contended spin lock (lock_turns.h).
  LockTurns& lock_turns() { return *lock_turns_; }

  // The processor the calling thread is, or null when the thread is none of them.
  static Processor* Current();

  // The BSP: the processor that set the BSP flag (MSR 0x1B bit 8) last. While the role moves no
  // processor holds the flag, and the one that held it last still counts.
  size_t bsp() const { return bsp_.load(); }
  Processor& bsp_processor() { return processor(bsp()); }
  // Called by a processor whose write of MSR 0x1B sets the BSP flag.
  void NoteBspFlagSet(size_t k) { bsp_.store(k); }
  // True for the processor whose code runs on the thread that powered the machine on (the
  // driver's entry and the scenario's actions): it has no thread of its own.
  bool OnMainThread(size_t k);
  // The role exchange of a BSP switch: processors a and b trade host threads, each thread going on
  // with the code it ran as the other processor. Called once, by one side of the exchange.
  void ExchangeThreads(size_t a, size_t b);
  // True when no processor other than k has anything to run: nobody is left to answer k.
  bool OthersIdle(size_t k);

  // Bounds the run's virtual time (run_limit.cpp). The thread whose advance reaches the limit
  // stops there: the main thread throws VirtualTimeLimitReached, an AP's thread parks. What each
  // processor was doing at that moment is kept, one line each.
  void SetVirtualTimeLimit(uint64_t limit_ns);
  bool virtual_time_limit_reached() const { return limit_reached_.load(); }
  std::vector<std::string> activity_at_limit() const;
  // What processor k does now, as a phrase ("halted", "sleeps until 2.5 ms", ...).
  std::string DescribeActivity(size_t k);

  // True when [address, address + size) lies in simulated physical memory.
  static bool IsMemory(uint64_t address, uint64_t size);

  // MMIO and I/O ports.
  void MapMmio(uint64_t base, uint64_t size, MmioDevice* device);
  // Removes the device mapped at base (a firmware's devices go at its power-off).
  void UnmapMmio(uint64_t base);
  uint64_t MmioRead(uint64_t address, unsigned size);
  void MmioWrite(uint64_t address, unsigned size, uint64_t value);
  void PortOut(uint16_t port, unsigned size, uint32_t value);
  std::vector<PortWrite> port_writes() const;
  // Called (on the writing processor's thread) after each port write is logged.
  void OnPortWrite(std::function<void(const PortWrite&)> listener);

  // Faults that the simulator detected anywhere (driver hazards); non-empty fails a scenario.
  // Each is also an event of the processor it concerns (by default the one the calling thread
  // is).
  void ReportHazard(const std::string& what, int processor = kCurrentProcessor);
  std::vector<std::string> hazards() const;

  // What happened when, on which processor (event_log.h).
  EventLog& events() { return events_; }

private:
  struct MmioMapping {
    uint64_t size;
    MmioDevice* device;
  };
  MmioDevice* FindDevice(uint64_t address, unsigned size);
  ProcessorThread* ThreadOf(size_t k);
  void PostNow(size_t k, std::function<void()> fn);

  std::vector<std::unique_ptr<Processor>> processors_;
  VirtualClock clock_;
  StartupCheckConfig startup_check_;
  EventLog events_{clock_};
  // threads_[k] runs processor k; one is empty, that of the processor on the constructing thread
  // (processor 0 until a BSP switch). Guarded by threads_mutex_, since a switch exchanges two.
  std::mutex threads_mutex_;
  std::vector<std::unique_ptr<ProcessorThread>> threads_;
  // The parked threads of processors that an INIT took out of the stop loop. Kept until
  // power-off, since a waiter may still hold one.
  std::vector<std::unique_ptr<ProcessorThread>> retired_threads_;
  std::atomic<size_t> bsp_{0};
  std::mutex wake_ups_mutex_;
  std::vector<std::pair<size_t, std::function<void()>>> held_wake_ups_;

  std::mutex mmio_mutex_;
  std::map<uint64_t, MmioMapping> mmio_; // by base address
  mutable std::mutex ports_mutex_;
  std::vector<PortWrite> port_writes_;
  std::vector<std::function<void(const PortWrite&)>> port_listeners_;
  mutable std::mutex hazards_mutex_;
  std::vector<std::string> hazards_;
  std::unique_ptr<MmioDevice> local_apic_;
  std::unique_ptr<ApPacing> pacing_;
  std::atomic<bool> init_abandons_work_{false};
  std::unique_ptr<LockTurns> lock_turns_;
  std::atomic<bool> limit_reached_{false};
  mutable std::mutex limit_mutex_;
  std::vector<std::string> activity_at_limit_;
};

} // namespace sim
