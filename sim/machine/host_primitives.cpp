// The processor access primitives of the host build. Each acts on the processor the calling thread
// is, as the instruction would on hardware; the spin lock is the driver's own code (spin_lock.cpp).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "driver/arch/primitives.h"
#include "sim/machine/machine.h"
#include "sim/machine/host_jitter.h"
#include "sim/machine/processor_thread.h"
#include "sim/machine/segment_loads.h"

namespace {

using sim::Machine;
using sim::Processor;

constexpr uint64_t kCr0NotWriteThrough = 1ull << 29;
constexpr uint64_t kCr0CacheDisable = 1ull << 30;
constexpr uint64_t kCr4MachineCheckEnable = 1ull << 6;
constexpr uint64_t kCr4GlobalPages = 1ull << 7;

// Without a processor there is no state to act on and no value to return, so the process ends. An
// active machine gets the hazard before the abort.
[[noreturn]] void NoProcessor() {
  const char* what = "a processor primitive was called on a host thread that is no processor";
  if (Machine* machine = Machine::Active()) {
    machine->ReportHazard(what);
  }
  std::fprintf(stderr, "sim: %s\n", what);
  std::abort();
}

// For accesses that go to the machine rather than to one processor's registers. The calling thread
// must still be bound to a processor, even where the access doesn't use it.
Machine& Board() {
  Machine* machine = Machine::Active();
  if (machine == nullptr || Machine::Current() == nullptr) {
    NoProcessor();
  }
  return *machine;
}

// Every primitive is driver code running on this processor: an AP that the start-up code left
// with caching disabled, outside a cache-disable bracket, runs the driver (and every procedure it
// is handed) uncached.
void CheckCaching(Processor& cpu) {
  if ((cpu.cr0 & kCr0CacheDisable) == 0 || !cpu.in_startup_procedure ||
      cpu.in_cache_disable_bracket || cpu.uncached_code_reported) {
    return;
  }
  cpu.uncached_code_reported = true;
  char cr0[24];
  std::snprintf(cr0, sizeof cr0, "%#llx", static_cast<unsigned long long>(cpu.cr0));
  if (Machine* machine = Machine::Active()) {
    machine->ReportHazard("processor " + std::to_string(cpu.index()) +
                          " runs driver code with caching disabled (CR0 " + cr0 +
                          ") outside a cache-disable bracket");
  }
}

Processor& Self() {
  Processor* self = Machine::Current();
  if (self == nullptr) {
    NoProcessor();
  }
  CheckCaching(*self);
  return *self;
}

// Control-register changes in these primitives go through WriteRegister with the register's name,
// not by assigning the member; reads take the member directly.
void SetCr0(Processor& cpu, uint64_t value) {
  cpu.WriteRegister("cr0", cpu.cr0, value);
}
void SetCr3(Processor& cpu, uint64_t value) {
  cpu.WriteRegister("cr3", cpu.cr3, value);
}
void SetCr4(Processor& cpu, uint64_t value) {
  cpu.WriteRegister("cr4", cpu.cr4, value);
}

// CPUID is executed even when the caller passes null and wants no answer.
void StoreCpuid(Processor& cpu, uint32_t leaf, uint32_t sub_leaf, CpuidResult* result) {
  CpuidResult answer = cpu.ExecuteCpuid(leaf, sub_leaf);
  if (result != nullptr) {
    *result = answer;
  }
}

void CopyDescriptor(DescriptorRegister* to, const DescriptorRegister* from) {
  std::memcpy(to, from, sizeof *to); // packed: no aligned member access
}

} // namespace

extern "C" {

// The caller's return address stands for the RIP of the instruction, should it fault.
EFIAPI UINT64 ReadMsr(UINT32 Index) {
  Processor& cpu = Self();
  // Set before the instruction executes, because a fault needs it. It must be taken in the
  // primitive itself: inside a helper, the return address would point into this file instead of
  // the caller.
  cpu.instruction_address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  return cpu.ExecuteRdmsr(Index);
}

EFIAPI VOID WriteMsr(UINT32 Index, UINT64 Value) {
  Processor& cpu = Self();
  cpu.instruction_address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  cpu.ExecuteWrmsr(Index, Value);
}

// Without a sub-leaf ECX still holds the leaf number, so that is the sub-leaf the processor sees.
EFIAPI VOID CpuidQuery(UINT32 Leaf, CpuidResult* Result) {
  StoreCpuid(Self(), Leaf, Leaf, Result);
}

EFIAPI VOID CpuidQueryEx(UINT32 Leaf, UINT32 SubLeaf, CpuidResult* Result) {
  StoreCpuid(Self(), Leaf, SubLeaf, Result);
}

// The time comes from the machine's virtual clock, not from the host's counter.
EFIAPI UINT64 ReadTsc(VOID) {
  return Board().clock().Tsc();
}

EFIAPI VOID CacheWriteBackInvalidate(VOID) {
  Self().ExecuteWbinvd();
}

EFIAPI VOID CacheInvalidate(VOID) {
  Self().ExecuteInvd();
}

EFIAPI VOID CacheDisable(VOID) {
  Processor& cpu = Self();
  if ((cpu.cr0 & (kCr0CacheDisable | kCr0NotWriteThrough)) != 0) {
    return; // caching is already off (or being turned off): nothing at all
  }
  SetCr0(cpu, cpu.cr0 | kCr0CacheDisable | kCr0NotWriteThrough);
  cpu.in_cache_disable_bracket = true;
  cpu.ExecuteWbinvd();
}

EFIAPI VOID CacheEnable(VOID) {
  Processor& cpu = Self();
  cpu.ExecuteInvd();
  SetCr0(cpu, cpu.cr0 & ~(kCr0CacheDisable | kCr0NotWriteThrough));
  cpu.in_cache_disable_bracket = false;
}

EFIAPI UINT64 CacheDisableSaveCr4(VOID) {
  Processor& cpu = Self();
  SetCr0(cpu, (cpu.cr0 & ~kCr0NotWriteThrough) | kCr0CacheDisable);
  cpu.in_cache_disable_bracket = true;
  cpu.ExecuteWbinvd();
  uint64_t saved_cr4 = cpu.cr4;
  SetCr4(cpu, saved_cr4 & ~kCr4GlobalPages);
  SetCr3(cpu, cpu.cr3); // flushes the TLB
  return saved_cr4;
}

EFIAPI VOID CacheRestoreCr4(UINT64 SavedCr4) {
  Processor& cpu = Self();
  SetCr3(cpu, cpu.cr3);
  SetCr0(cpu, cpu.cr0 & ~(kCr0CacheDisable | kCr0NotWriteThrough));
  cpu.in_cache_disable_bracket = false;
  SetCr4(cpu, SavedCr4);
}

EFIAPI VOID SetCr4MachineCheckEnable(VOID) {
  Processor& cpu = Self();
  SetCr4(cpu, cpu.cr4 | kCr4MachineCheckEnable);
}

EFIAPI UINT64 ReadCr0(VOID) {
  return Self().cr0;
}
EFIAPI VOID WriteCr0(UINT64 Value) {
  SetCr0(Self(), Value);
}
EFIAPI UINT64 ReadCr2(VOID) {
  return Self().cr2;
}
EFIAPI UINT64 ReadCr3(VOID) {
  return Self().cr3;
}
EFIAPI VOID WriteCr3(UINT64 Value) {
  SetCr3(Self(), Value);
}
EFIAPI UINT64 ReadCr4(VOID) {
  return Self().cr4;
}
EFIAPI VOID WriteCr4(UINT64 Value) {
  SetCr4(Self(), Value);
}
EFIAPI UINT64 ReadDr7(VOID) {
  return Self().dr[7];
}

EFIAPI VOID WriteDr7(UINT64 Value) {
  Processor& cpu = Self();
  cpu.WriteRegister("dr7", cpu.dr[7], Value);
}

// Spin loops wait for another processor's thread; yielding lets it run.
EFIAPI VOID PauseCpu(VOID) {
  Processor& cpu = Self();
  ++cpu.pause_count;
  Board().pacing().NotePause(cpu.index());
  if (sim::ProcessorThread::Calling() == nullptr) {
    Board().StartWakeUps(); // a processor woken at this instant may be what the caller waits for
  }
  sim::HostJitter();
  Board().ParkIfPoweredOff();
  std::this_thread::yield();
}

EFIAPI VOID InterruptsOff(VOID) {
  Self().interrupt_flag = false;
}
// An interrupt held pending while the flag was clear comes in right after STI.
EFIAPI VOID InterruptsOn(VOID) {
  Processor& cpu = Self();
  // The flag is set first because a delivery saves it in the context's RFLAGS and restores it from
  // there.
  cpu.interrupt_flag = true;
  sim::TakePendingInterrupts(cpu);
}
EFIAPI BOOLEAN InterruptsEnabled(VOID) {
  return Self().interrupt_flag ? TRUE : FALSE;
}

[[noreturn]] EFIAPI VOID StopProcessor(VOID) {
  Board().StopCurrentProcessor();
}

EFIAPI UINT16 ReadCodeSelector(VOID) {
  return Self().cs;
}
EFIAPI VOID LoadGdtRegister(const DescriptorRegister* Image) {
  CopyDescriptor(&Self().gdtr, Image);
}
// The far return, then the MOVs to SS, DS and ES, each checked as the processor checks it. The
// first load that faults ends the routine: its handler cannot return into the middle of it.
EFIAPI VOID LoadSegmentSelectors(UINT16 CodeSelector, UINT16 DataSelector) {
  Processor& cpu = Self();
  cpu.instruction_address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  using sim::SegmentLoad;
  if (!sim::ExecuteSegmentLoad(cpu, SegmentLoad::kCodeReturn, "retf to cs", cpu.cs, CodeSelector) ||
      !sim::ExecuteSegmentLoad(cpu, SegmentLoad::kStack, "mov ss", cpu.ss, DataSelector) ||
      !sim::ExecuteSegmentLoad(cpu, SegmentLoad::kData, "mov ds", cpu.ds, DataSelector)) {
    return;
  }
  sim::ExecuteSegmentLoad(cpu, SegmentLoad::kData, "mov es", cpu.es, DataSelector);
}
EFIAPI VOID LoadIdtRegister(const DescriptorRegister* Image) {
  CopyDescriptor(&Self().idtr, Image);
}
EFIAPI VOID StoreGdtRegister(DescriptorRegister* Image) {
  CopyDescriptor(Image, &Self().gdtr);
}
EFIAPI VOID StoreIdtRegister(DescriptorRegister* Image) {
  CopyDescriptor(Image, &Self().idtr);
}

// The second argument of the MMIO calls is the access width in bytes; the cast narrows the result
// to that width.
EFIAPI UINT8 MmioRead8(UINT64 Address) {
  return static_cast<UINT8>(Board().MmioRead(Address, 1));
}
EFIAPI UINT16 MmioRead16(UINT64 Address) {
  return static_cast<UINT16>(Board().MmioRead(Address, 2));
}
EFIAPI UINT32 MmioRead32(UINT64 Address) {
  return static_cast<UINT32>(Board().MmioRead(Address, 4));
}
EFIAPI VOID MmioWrite8(UINT64 Address, UINT8 Value) {
  Board().MmioWrite(Address, 1, Value);
}

EFIAPI VOID MmioWrite32(UINT64 Address, UINT32 Value) {
  Board().MmioWrite(Address, 4, Value);
}

// Port writes likewise pass their width in bytes, so the machine can tell an 8-bit write from a
// wider one of the same value.
EFIAPI VOID IoWrite8(UINT16 Port, UINT8 Value) {
  Board().PortOut(Port, 1, Value);
}
EFIAPI VOID IoWrite16(UINT16 Port, UINT16 Value) {
  Board().PortOut(Port, 2, Value);
}
EFIAPI VOID IoWrite32(UINT16 Port, UINT32 Value) {
  Board().PortOut(Port, 4, Value);
}
}
