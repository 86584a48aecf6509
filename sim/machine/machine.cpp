// Power-on and power-off of the machine, the processors' threads, and the routing of MMIO and port
// accesses to memory and device models.
#include "sim/machine/machine.h"
#include "sim/machine/hex_text.h"

#include <algorithm>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sim/machine/control_registers.h"
#include "sim/machine/current_processor.h"
#include "sim/machine/driver_image.h"
#include "sim/machine/handover_state.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/lock_turns.h"
#include "sim/machine/physical_memory.h"
#include "sim/machine/processor_thread.h"
#include "sim/machine/reset_state.h"

namespace sim {
namespace {

// Each processor has a slot in threads_, and an empty slot marks the processor whose code runs on
// the main thread; running, posting, sleeping, stopping and idle checks all branch on that. Work
// enters through Post, and RunAs adds a wait that moves the shared virtual clock while its target
// sleeps. MMIO accesses try physical memory first, then the mapped devices, and otherwise end as a
// hazard. Misuse is collected by ReportHazard instead of being thrown. active_machine is claimed
// first at power-on and released last in the destructor's body, so that code without a pointer can
// find the one machine.
std::atomic<Machine*> active_machine{nullptr};

// A machine always has its BSP; an empty processor list means one default processor.
std::vector<ProcessorConfig> ProcessorsOf(const MachineConfig& config) {
  if (config.processors.empty()) {
    return {ProcessorConfig{}};
  }
  return config.processors;
}

// A size of 4 gives 0xFFFFFFFF. From 8 bytes on the shift would reach 64 bits, which is undefined,
// hence the separate case.
uint64_t AllOnes(unsigned size) {
  return size >= 8 ? ~0ull : (1ull << (size * 8)) - 1;
}

} // namespace

Machine::Machine(const MachineConfig& config)
    : clock_(config.tsc_hz), startup_check_(config.startup_check) {
  Machine* expected = nullptr;
  if (!active_machine.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "sim: a second Machine was created while one is powered on\n");
    std::abort();
  }
  PowerOnPhysicalMemory();
  LoadDriverGlobals();

  std::vector<ProcessorConfig> processors = ProcessorsOf(config);
  for (size_t k = 0; k < processors.size(); ++k) {
    processors_.push_back(std::make_unique<Processor>(static_cast<uint32_t>(k), processors[k]));
  }
  // The APs sit in their RESET state; the BSP is as the earlier boot phases left it: it runs the
  // driver's 64-bit code, in long mode (EFER does not move in a BSP switch: the old BSP stays in
  // 64-bit mode).
  for (size_t k = 1; k < processors_.size(); ++k) {
    EnterResetState(*processors_[k]);
  }
  EnterFirmwareHandOverState(*processors_[0]);
  local_apic_ = std::make_unique<LocalApicDevice>(*this);
  MapMmio(kLocalApicBase, kLocalApicSize, local_apic_.get());
  for (size_t k = 0; k < processors_.size(); ++k) {
    events_.Record(static_cast<int>(k), "power_on", {{"apic_id", processors_[k]->apic_id()}});
  }
  BindCurrentProcessor(processors_[0].get());
  threads_.resize(processors_.size());
  for (size_t k = 1; k < processors_.size(); ++k) {
    threads_[k] = std::make_unique<ProcessorThread>(*processors_[k]);
  }
  pacing_ = std::make_unique<ApPacing>(
      processors_.size(),
      [this](size_t k) {
        ProcessorThread* thread = ThreadOf(k);
        return thread == nullptr || thread->IsIdle();
      },
      [this](const std::string& what, size_t k) { ReportHazard(what, static_cast<int>(k)); });
  lock_turns_ = std::make_unique<LockTurns>(*this);
  pacing_->SetLockTurns(&lock_turns_->view());
  pacing_->SetBeforeSettling([this] { StartWakeUps(); });
  clock_.SetPacing(pacing_.get(), [] {
    Processor* self = CurrentProcessor();
    return self == nullptr ? SIZE_MAX : size_t{self->index()};
  });
}

// The threads are waited for without threads_mutex_ held: a processor still running may need it on
// its way to halting (a late answer to a start-up IPI asks which thread it is). From power-off on,
// a processor that spins parks at its next pause (ParkIfPoweredOff), so every wait here ends.
Machine::~Machine() {
  StartWakeUps();
  pacing_->PowerOff(); // ends the sleeps of procedures that would never return
  std::vector<ProcessorThread*> threads;
  {
    std::lock_guard lock(threads_mutex_);
    for (const auto& thread : threads_) {
      if (thread != nullptr) {
        threads.push_back(thread.get());
      }
    }
  }
  for (ProcessorThread* thread : threads) {
    thread->WaitIdle();
  }
  {
    std::lock_guard lock(threads_mutex_);
    threads_.clear(); // joins idle threads, leaves parked ones behind
    retired_threads_.clear();
  }
  clock_.SetPacing(nullptr, nullptr);
  Processor* self = CurrentProcessor();
  for (const auto& processor : processors_) {
    if (self == processor.get()) {
      BindCurrentProcessor(nullptr);
    }
  }
  active_machine.store(nullptr);
}

Machine* Machine::Active() {
  return active_machine.load();
}

Processor* Machine::Current() {
  return CurrentProcessor();
}

// Null means either that k runs on the main thread or that k is out of range; OnMainThread tells
// the two apart by checking k first.
ProcessorThread* Machine::ThreadOf(size_t k) {
  std::lock_guard lock(threads_mutex_);
  return k < threads_.size() ? threads_[k].get() : nullptr;
}

bool Machine::OnMainThread(size_t k) {
  return k < processors_.size() && ThreadOf(k) == nullptr;
}

// Only the slots trade places, so the code on each host thread keeps running. With a = 0 on the
// main thread and b = 2, slot 2 becomes empty and OnMainThread is then true for 2. An index out of
// range throws from at().
void Machine::ExchangeThreads(size_t a, size_t b) {
  std::lock_guard lock(threads_mutex_);
  std::swap(threads_.at(a), threads_.at(b));
}

// The processor on the main thread always has code to run until it stops.
bool Machine::OthersIdle(size_t k) {
  for (size_t other = 0; other < processors_.size(); ++other) {
    if (other == k) {
      continue;
    }
    ProcessorThread* thread = ThreadOf(other);
    bool idle = thread == nullptr ? processors_[other]->stopped.load() : thread->IsIdle();
    if (!idle) {
      return false;
    }
  }
  return true;
}

void Machine::RunAs(size_t k, const std::function<void()>& fn) {
  Processor& target = processor(k);
  // Runs inline, since a processor that posted to itself would then wait for itself to become
  // idle.
  if (CurrentProcessor() == &target) {
    fn();
    return;
  }
  if (OnMainThread(k)) {
    ReportHazard("RunAs(" + std::to_string(k) +
                 ") from another thread: the processor that runs the driver's BSP code runs only "
                 "on the main thread");
    return;
  }
  Post(k, fn);
  // The caller waits for processor k, so time passes while k sleeps, a millisecond at a time as
  // a timer would see it.
  constexpr uint64_t kTick = 1'000'000;
  ProcessorThread* thread = ThreadOf(k);
  while (thread != nullptr && !thread->IsIdle()) {
    // Settling first means the wake-up time read next belongs to a processor that has come to
    // rest, not to one about to change it.
    SettleProcessor(k);
    std::optional<uint64_t> wake = pacing_->WakeOf(k);
    // If nothing else moves the clock, a wake-up 2,500,000 ns ahead takes steps of 1,000,000,
    // 1,000,000 and 500,000. kNever is excluded because no advance would ever reach it.
    if (wake && *wake != ApPacing::kNever && *wake > clock_.now_ns()) {
      clock_.Advance(std::min(*wake - clock_.now_ns(), kTick));
    } else {
      std::this_thread::yield();
    }
  }
}

void Machine::PostWakeUp(size_t k, std::function<void()> fn) {
  if (ProcessorThread::Calling() != nullptr) {
    Post(k, std::move(fn));
    return;
  }
  std::lock_guard lock(wake_ups_mutex_);
  held_wake_ups_.emplace_back(k, std::move(fn));
}

void Machine::StartWakeUps() {
  std::vector<std::pair<size_t, std::function<void()>>> held;
  {
    std::lock_guard lock(wake_ups_mutex_);
    held.swap(held_wake_ups_);
  }
  if (held.empty()) {
    return;
  }
  // Every one is handed over before any runs: an AP that ran while the next was not yet handed
  // its work would find that one idle, and go on without it.
  auto go = std::make_shared<std::promise<void>>();
  std::shared_future<void> all_handed = go->get_future().share();
  for (auto& [k, fn] : held) {
    PostNow(k, [all_handed, fn = std::move(fn)] {
      all_handed.wait();
      fn();
    });
  }
  go->set_value();
}

void Machine::Post(size_t k, std::function<void()> fn) {
  StartWakeUps(); // what was sent before comes first
  PostNow(k, std::move(fn));
}

void Machine::PostNow(size_t k, std::function<void()> fn) {
  ProcessorThread* thread = ThreadOf(k);
  if (thread == nullptr) {
    ReportHazard("work handed to processor " + std::to_string(k) +
                 ", which has no thread of its own");
    return;
  }
  if (!thread->Post(std::move(fn))) {
    ReportHazard("work handed to processor " + std::to_string(k) + ", which has stopped");
  }
}

void Machine::WaitIdle(size_t k) {
  StartWakeUps();
  if (ProcessorThread* thread = ThreadOf(k)) {
    thread->WaitIdle();
  }
}

void Machine::StopCurrentProcessor() {
  Processor* self = CurrentProcessor();
  if (self == nullptr) {
    std::fprintf(stderr, "sim: StopProcessor called on a thread that is no processor\n");
    std::abort();
  }
  // The thread is looked up before the processor counts as stopped: from then on an INIT may
  // give the processor a new one.
  ProcessorThread* thread = ThreadOf(self->index());
  self->stopped_in_vector.store(self->handling_vector.load());
  events_.Record(static_cast<int>(self->index()), "stop",
                 {{"vector", self->stopped_in_vector.load()}});
  self->stopped.store(true);
  if (thread == nullptr) {
    throw BspStopped{};
  }
  thread->Park();
}

bool Machine::LeaveStopLoop(size_t k) {
  Processor& cpu = processor(k);
  if (!cpu.stopped.load() || OnMainThread(k)) {
    return false;
  }
  auto fresh = std::make_unique<ProcessorThread>(cpu);
  {
    std::lock_guard lock(threads_mutex_);
    std::swap(threads_.at(k), fresh);
    retired_threads_.push_back(std::move(fresh));
  }
  cpu.handling_vector.store(-1);
  cpu.stopped_in_vector.store(-1);
  cpu.stopped.store(false);
  return true;
}

void Machine::ParkIfPoweredOff() {
  ProcessorThread* thread = ProcessorThread::Calling();
  if (thread != nullptr && pacing_->powered_off()) {
    thread->Park();
  }
}

bool Machine::SleepUntil(uint64_t wake_ns) {
  Processor* self = CurrentProcessor();
  if (self == nullptr || OnMainThread(self->index())) {
    ReportHazard("a sleep in virtual time outside an AP: only APs sleep, the BSP stalls");
    return false;
  }
  return pacing_->Sleep(self->index(), wake_ns, [this] { return clock_.now_ns(); });
}

void Machine::SettleProcessor(size_t k) {
  Processor* self = CurrentProcessor();
  // A processor that settled itself would wait for its own code to come to rest while that code is
  // waiting.
  if (self == nullptr || self->index() != k) {
    pacing_->Settle(k);
  }
}

MmioDevice* Machine::FindDevice(uint64_t address, unsigned size) {
  std::lock_guard lock(mmio_mutex_);
  // The mapping before upper_bound is the last one that starts at or below the address, the only
  // candidate as mappings never overlap.
  auto after = mmio_.upper_bound(address);
  if (after == mmio_.begin()) {
    return nullptr;
  }
  auto mapping = std::prev(after);
  uint64_t offset = address - mapping->first;
  // The whole access must fit. In a mapping of size 0x100, 4 bytes at offset 0xFE fail because
  // only 2 remain; subtracting avoids the overflow that offset + size could have.
  if (offset >= mapping->second.size || size > mapping->second.size - offset) {
    return nullptr;
  }
  return mapping->second.device;
}

// The map keeps a plain pointer, so the device must stay alive until it is unmapped. A refused
// range leaves the map unchanged.
void Machine::MapMmio(uint64_t base, uint64_t size, MmioDevice* device) {
  // Memory answers first, so a device inside it would never be reached.
  if (size == 0 || base + size < base || (base < kPhysicalLimit && kPhysicalBase < base + size)) {
    ReportHazard("MMIO range at " + HexText(base) + " of size " + HexText(size) +
                 " is empty, wraps or overlaps physical memory");
    return;
  }
  std::lock_guard lock(mmio_mutex_);
  for (const auto& [other_base, other] : mmio_) {
    // Both ranges are half-open, so one may start exactly where another ends.
    if (base < other_base + other.size && other_base < base + size) {
      ReportHazard("MMIO range at " + HexText(base) + " overlaps the one at " +
                   HexText(other_base));
      return;
    }
  }
  mmio_[base] = MmioMapping{size, device};
}

void Machine::UnmapMmio(uint64_t base) {
  std::lock_guard lock(mmio_mutex_);
  mmio_.erase(base);
}

uint64_t Machine::MmioRead(uint64_t address, unsigned size) {
  if (IsMemory(address, size)) {
    // Starting from zero leaves the upper bytes clear when fewer than 8 are copied; size must not
    // exceed the 8 bytes of value.
    uint64_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(address), size);
    return value;
  }
  if (MmioDevice* device = FindDevice(address, size)) {
    return device->Read(address, size);
  }
  ReportHazard("MMIO read of " + std::to_string(size) + " bytes at unmapped address " +
               HexText(address));
  return AllOnes(size);
}

void Machine::MmioWrite(uint64_t address, unsigned size, uint64_t value) {
  if (IsMemory(address, size)) {
    std::memcpy(reinterpret_cast<void*>(address), &value, size);
    return;
  }
  if (MmioDevice* device = FindDevice(address, size)) {
    device->Write(address, size, value);
    return;
  }
  ReportHazard("MMIO write of " + std::to_string(size) + " bytes at unmapped address " +
               HexText(address));
}

void Machine::PortOut(uint16_t port, unsigned size, uint32_t value) {
  PortWrite write{port, size, value};
  std::vector<std::function<void(const PortWrite&)>> listeners;
  {
    std::lock_guard lock(ports_mutex_);
    port_writes_.push_back(write);
    // The listeners are copied and then called without the lock, so one may itself write a port,
    // read port_writes() or add a listener without deadlock. The write is already logged by then.
    listeners = port_listeners_;
  }
  for (const auto& listener : listeners) {
    listener(write);
  }
}

std::vector<PortWrite> Machine::port_writes() const {
  std::lock_guard lock(ports_mutex_);
  return port_writes_;
}

void Machine::OnPortWrite(std::function<void(const PortWrite&)> listener) {
  std::lock_guard lock(ports_mutex_);
  port_listeners_.push_back(std::move(listener));
}

void Machine::ReportHazard(const std::string& what, int processor) {
  if (processor == kCurrentProcessor) {
    Processor* self = CurrentProcessor();
    processor = self == nullptr ? kNoProcessor : static_cast<int>(self->index());
  }
  // Recorded before hazards_mutex_ is taken, so the event log is never entered with that lock
  // held.
  events_.Record(processor, "hazard", {{"what", what}});
  std::lock_guard lock(hazards_mutex_);
  hazards_.push_back(what);
}

std::vector<std::string> Machine::hazards() const {
  std::lock_guard lock(hazards_mutex_);
  return hazards_;
}

} // namespace sim
