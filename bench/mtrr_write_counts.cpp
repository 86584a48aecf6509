// Counts what typical SetMemoryAttributes requests cost the BSP: MSR writes, cache-disable brackets
// (CR0 writes that turn caching off) and WBINVDs. Every WBINVD flushes the whole cache hierarchy,
// so on a board these counts, not the simulator's run time, are what a request costs.
//
// Run it with `make bench`. Each row starts from a freshly powered-on processor with caching on.
#include <cstdio>
#include <functional>
#include <vector>

#include "driver/mtrr/gcd_refresh.h"
#include "driver/mtrr/memory_attributes.h"
#include "driver/mtrr/mtrr_model.h"
#include "driver/platform/platform_cpu_info.h"
#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"

namespace {

// Bit 11 turns the MTRRs on and bit 10 the fixed-range ones; the low byte stays zero so that a
// row's default type can be ORed in.
constexpr uint64_t kMtrrOn = (1ull << 11) | (1ull << 10);
constexpr uint64_t kUc = 0, kWb = 6;
constexpr uint64_t kCr0CacheOff = (1ull << 30) | (1ull << 29);
constexpr uint64_t kMiB = 1ull << 20, kGiB = 1ull << 30;

// One printed line: the state to build first, then the request to count. A null prepare leaves the
// registers as the profile made them.
struct Row {
  const char* name;
  uint64_t default_type;
  std::function<void(sim::Processor&)> prepare; // what an earlier boot phase left
  uint64_t base, length, attributes;
};

// Writes one base/mask pair with its valid bit, 11. The mask form needs a power-of-two length and
// a base aligned to it: 2 GiB gives 0x7F80000800 at 39 address bits, the width Measure configures.
void SetPair(sim::Processor& cpu, uint32_t pair, uint64_t base, uint64_t length, uint64_t type) {
  cpu.SetMsr(0x200 + 2 * pair, base | type);
  cpu.SetMsr(0x201 + 2 * pair, (~(length - 1) & ((1ull << 39) - 1) & ~0xFFFull) | (1ull << 11));
}

// The multiplication copies the type into all eight byte fields of a register, so 6 becomes
// 0x0606060606060606.
void SetAllFixed(sim::Processor& cpu, uint64_t type) {
  for (const sim::FixedMtrrRange& range : sim::kFixedMtrrRanges) {
    cpu.SetMsr(range.msr, type * 0x0101010101010101ull);
  }
}

void Measure(const Row& row) {
  sim::MachineConfig config;
  sim::ProcessorConfig processor;
  processor.profile.variable_mtrr_count = 8;
  processor.profile.physical_address_bits = 39;
  processor.profile.msrs[sim::kMtrrDefTypeMsr] = kMtrrOn | row.default_type;
  sim::AddMtrrRegisters(processor.profile);
  config.processors.push_back(processor);
  sim::Machine machine(config);
  sim::Processor& cpu = machine.processor(0);
  // The machine is new for each row but the driver's globals are not, so they are set again here,
  // with the width the profile has.
  PlatformCpuInfo.PhysicalAddressBits = 39;
  InitMtrrAddressMasks();
  GcdSyncPending = 0;
  if (row.prepare) {
    row.prepare(cpu);
  }
  cpu.cr0 &= ~kCr0CacheOff;
  // Emptied after the preparation, so that the counts cover SetMemoryAttributes alone.
  cpu.msr_writes.clear();
  cpu.register_writes.clear();
  cpu.wbinvd_count = 0;
  EFI_STATUS status = SetMemoryAttributes(row.base, row.length, row.attributes);
  size_t brackets = 0;
  for (const sim::RegisterWrite& write : cpu.register_writes) {
    // Counts a write with either cache-off bit set; the write that turns caching back on has
    // neither and adds 0.
    brackets += write.reg == "cr0" && (write.value & kCr0CacheOff) != 0;
  }
  // The mask drops the error bit at the top of the status, so EFI_UNSUPPORTED prints as 3.
  std::printf("%-44s status %-3llu msr writes %3zu  brackets %2zu  wbinvd %2llu\n", row.name,
              static_cast<unsigned long long>(status & 0xFF), cpu.msr_writes.size(), brackets,
              static_cast<unsigned long long>(cpu.wbinvd_count));
}

} // namespace

int main() {
  const std::vector<Row> rows = {
      {"WB [0, 2 GiB), no pair, fixed ranges UC", kUc, nullptr, 0, 2 * kGiB, EFI_MEMORY_WB},
      {"WB [0, 2 GiB), fixed ranges WB already", kUc,
       [](sim::Processor& cpu) { SetAllFixed(cpu, kWb); }, 0, 2 * kGiB, EFI_MEMORY_WB},
      {"WB [0, 0x70000000): rounded-up form", kUc, nullptr, 0, 0x70000000, EFI_MEMORY_WB},
      {"UC [0xA0000, 0xC0000) over WB fixed ranges", kUc,
       [](sim::Processor& cpu) { SetAllFixed(cpu, kWb); }, 0xA0000, 0x20000, EFI_MEMORY_UC},
      {"WB [1 MiB, 2 GiB) over a WB pair with a UC hole", kUc,
       [](sim::Processor& cpu) {
         SetPair(cpu, 0, 0, 2 * kGiB, kWb);
         // Overlaps the pair above on [1 GiB, 1.25 GiB), where UC wins over WB.
         SetPair(cpu, 1, kGiB, kGiB / 4, kUc);
       },
       kMiB, 2 * kGiB - kMiB, EFI_MEMORY_WB},
      {"WB [1 MiB, 2 GiB), default WB, UC [2, 4 GiB)", kWb,
       [](sim::Processor& cpu) {
         SetAllFixed(cpu, kWb);
         // Ends the default WB at 2 GiB, just where the request stops, so the requested range is
         // WB beforehand.
         SetPair(cpu, 0, 2 * kGiB, 2 * kGiB, kUc);
       },
       kMiB, 2 * kGiB - kMiB, EFI_MEMORY_WB},
  };
  for (const Row& row : rows) {
    Measure(row);
  }
  return 0;
}
