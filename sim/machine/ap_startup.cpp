// The start-up code's semantics, read from the wake-up buffer as the driver prepared it.
#include "sim/machine/ap_startup.h"

#include <cstdio>
#include <cstring>

#include "driver/mp/mp_system_data.h"
#include "driver/mp/wake_up_buffer.h"

namespace sim {
namespace {

constexpr uint64_t k4GiB = 1ull << 32;
constexpr uint32_t kEferMsr = 0xC0000080;
constexpr uint64_t kEferLongMode = (1ull << 8) | (1ull << 10); // LME, LMA
constexpr uint64_t kCr0Enable = 0x80000003;                    // PG, MP, PE
constexpr uint64_t kCr4Enable = 0x620;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

uint32_t Read32(uint64_t address) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

uint64_t Descriptor(const DescriptorRegister& gdt, uint16_t selector) {
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(gdt.Base + selector), sizeof value);
  return value;
}

// Present code or data descriptors of the kind each selector of the start-up code needs: 32-bit
// data, 32-bit code, data, 64-bit code.
bool SelectorsUsable(const DescriptorRegister& gdt) {
  constexpr uint64_t kPresent = 1ull << 47, kCodeOrData = 1ull << 44, kCode = 1ull << 43;
  constexpr uint64_t kLong = 1ull << 53, kDefault32 = 1ull << 54;
  struct Need {
    uint16_t selector;
    bool code, long_mode, default32;
  };
  const Need needs[] = {{ApSelectorData32, false, false, true},
                        {ApSelectorCode32, true, false, true},
                        {ApSelectorData, false, false, false},
                        {ApSelectorCode64, true, true, false}};
  for (const Need& need : needs) {
    if (uint64_t(need.selector) + 7 > gdt.Limit) {
      return false;
    }
    uint64_t d = Descriptor(gdt, need.selector);
    if ((d & kPresent) == 0 || (d & kCodeOrData) == 0 || ((d & kCode) != 0) != need.code) {
      return false;
    }
    if (need.code && ((d & kLong) != 0) != need.long_mode) {
      return false;
    }
    if (need.default32 && (d & kDefault32) == 0) {
      return false;
    }
  }
  return true;
}

bool TableCopyUsable(const DescriptorRegister& table) {
  uint64_t size = uint64_t(table.Limit) + 1;
  return table.Base != 0 && table.Base + size <= k4GiB && Machine::IsMemory(table.Base, size);
}

// The code bytes are the driver's, apart from the two patched jump targets.
bool CodeIsTheDrivers(const WakeUpBufferPage& page) {
  const uint64_t protected_target = RealToProtectedJumpOffset + RealToProtectedTargetOffset;
  const uint64_t long_target = ProtectedToLongJumpOffset + ProtectedToLongTargetOffset;
  for (uint64_t k = 0; k < ApStartupCodeLength; ++k) {
    bool patched = (k >= protected_target && k < protected_target + 4) ||
                   (k >= long_target && k < long_target + 4);
    if (!patched && page.Code[k] != ApStartupCode[k]) {
      return false;
    }
  }
  return true;
}

// The checks of what the 32- and 64-bit parts depend on; the first failing one as a hazard.
std::string StartupHazard(uint64_t buffer, const WakeUpBufferPage& page, uint64_t sender_cr3) {
  const StartupData& data = page.Data;
  if (!CodeIsTheDrivers(page)) {
    return "does not hold the driver's start-up code";
  }
  if (Read32(buffer + RealToProtectedJumpOffset + RealToProtectedTargetOffset) !=
          buffer + ProtectedModeEntryOffset ||
      Read32(buffer + ProtectedToLongJumpOffset + ProtectedToLongTargetOffset) !=
          buffer + LongModeEntryOffset) {
    return "has far jumps that are not patched for this buffer";
  }
  const DescriptorRegister gdt = data.ApGdtr, idt = data.ApIdtr;
  if (!TableCopyUsable(gdt) || !SelectorsUsable(gdt)) {
    return "names a GDT copy (" + Hex(gdt.Base) + ", limit " + Hex(gdt.Limit) +
           ") that is not below 4 GiB in memory with the start-up code's selectors";
  }
  if (!TableCopyUsable(idt)) {
    return "names an IDT copy (" + Hex(idt.Base) + ") that is not below 4 GiB in memory";
  }
  if (sender_cr3 >= k4GiB || data.ApCr3 != uint32_t(sender_cr3)) {
    return "gives CR3 " + Hex(data.ApCr3) + " for page tables at " + Hex(sender_cr3);
  }
  if (data.BufferStart != buffer) {
    return "gives BufferStart " + Hex(data.BufferStart);
  }
  return "";
}

// The procedure the BSP handed processor `number` in its CpuDataBlock (0: none), which a procedure
// runner called from the start-up code goes on to run.
uint64_t AssignedProcedure(uint32_t number) {
  const MpSystemDataRecord* record = MpRecord();
  if (record == nullptr || number >= MaximumCpus) {
    return 0;
  }
  uint64_t procedure;
  std::memcpy(&procedure, &record->CpuData[number].Procedure, sizeof procedure); // packed field
  return procedure;
}

void EnterLongMode(Processor& cpu, const WakeUpBufferPage& page) {
  cpu.gdtr = page.Data.ApGdtr;
  cpu.idtr = page.Data.ApIdtr;
  cpu.cr0 |= kCr0Enable;
  cpu.cr3 = page.Data.ApCr3;
  cpu.cr4 |= kCr4Enable;
  if (auto efer = cpu.Msr(kEferMsr)) {
    cpu.SetMsr(kEferMsr, *efer | kEferLongMode);
  }
  cpu.cs = ApSelectorCode64;
  cpu.ds = cpu.es = cpu.ss = ApSelectorData;
  cpu.fs = cpu.gs = ApSelectorData32;
  cpu.interrupt_flag = false;
}

} // namespace

ApStartup ExecuteStartupCode(Machine& machine, Processor& cpu, uint64_t buffer, uint32_t bist,
                             uint64_t sender_cr3, const std::function<void()>& before_call) {
  ApStartup outcome;
  outcome.buffer = buffer;
  WakeUpBufferPage& page = *reinterpret_cast<WakeUpBufferPage*>(buffer);
  const uint32_t id = cpu.Cpuid(1, 0).Ebx >> 24;
  if (id >= ApTableEntryCount) {
    outcome.halted_because = "initial APIC ID " + std::to_string(id) + " has no ApTable entry";
    return outcome;
  }
  cpu.interrupt_flag = false;
  if (page.Data.BistCollect != 0) {
    page.Data.ApTable[id].Number = 1;
    page.Data.ApTable[id].Bist = bist;
    outcome.counted = true;
    machine.events().Record(static_cast<int>(cpu.index()), "count",
                            {{"initial_apic_id", id}, {"bist", bist}});
    return outcome;
  }
  std::string hazard = StartupHazard(buffer, page, sender_cr3);
  if (!hazard.empty()) {
    machine.ReportHazard("processor " + std::to_string(cpu.index()) + " woken at " + Hex(buffer) +
                         ": the wake-up buffer " + hazard);
    outcome.halted_because = "wake-up buffer " + hazard;
    return outcome;
  }
  EnterLongMode(cpu, page);
  const uint32_t number = page.Data.ApTable[id].Number;
  if (number >= page.StackSlotCount) {
    outcome.halted_because = "processor number " + std::to_string(number) + " has no stack slot";
    return outcome;
  }
  const uint64_t slot = page.Data.StackStart + uint64_t(number) * page.Data.StackSize;
  if (page.Data.StackSize != ApStackSize || !Machine::IsMemory(slot, page.Data.StackSize)) {
    machine.ReportHazard("processor " + std::to_string(cpu.index()) + " would run on a stack at " +
                         Hex(slot) + " outside the stack area");
    outcome.halted_because = "stack slot outside the stack area";
    return outcome;
  }
  outcome.stack_top = slot + page.Data.StackSize;
  if (page.Data.ApProcedure == 0) {
    outcome.halted_because = "no procedure";
    return outcome;
  }
  using ApProcedure = EFIAPI void (*)();
  before_call();
  outcome.procedure_called = true;
  const uint64_t procedure = page.Data.ApProcedure;
  machine.events().Record(static_cast<int>(cpu.index()), "procedure_start",
                          {{"address", procedure},
                           {"number", number},
                           {"assigned", AssignedProcedure(number)}});
  reinterpret_cast<ApProcedure>(procedure)();
  machine.events().Record(static_cast<int>(cpu.index()), "procedure_end", {{"address", procedure}});
  cpu.interrupt_flag = false;
  return outcome;
}

} // namespace sim
