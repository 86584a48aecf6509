// The start-up code's semantics, read from the wake-up buffer as the driver prepared it.
#include "sim/machine/architectural_constants.h"
#include "sim/machine/ap_startup.h"
#include "sim/machine/hex_text.h"

#include <cstring>

#include "sim/machine/control_registers.h"
#include "sim/machine/driver_startup_code.h"
#include "sim/machine/mode_switch.h"
#include "sim/machine/mp_observation.h"
#include "sim/machine/page_walk.h"
#include "sim/machine/s3_area_format.h"
#include "sim/machine/segment_descriptor.h"
#include "sim/machine/startup_check.h"
#include "sim/machine/wake_up_buffer_format.h"

namespace sim {
namespace {

constexpr uint64_t k4GiB = 1ull << 32;
// What the start-up code sets, and nothing else: the processor keeps its INIT state otherwise.
// CR0 is given a whole value (caches on, whatever INIT kept of CD and NW).
constexpr uint64_t kStartupCr0 = kCr0ProtectionEnable | kCr0MonitorCoprocessor | kCr0ExtensionType;
constexpr uint64_t kCr4StartupBits =
    kCr4PhysicalAddressExtension | kCr4OsFxsr | kCr4OsXmmExceptions;

uint32_t Read32(uint64_t address) {
  uint32_t value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

DescriptorRegister RegisterFrom(const TableRegisterImage& image) {
  return {image.Limit, image.Base};
}

// Present code or data descriptors of the kind each selector of the start-up code needs: 32-bit
// data, 32-bit code, data, 64-bit code.
bool SelectorsUsable(const DescriptorRegister& gdt) {
  struct Need {
    uint16_t selector;
    bool code, long_mode, default32;
  };
  const Need needs[] = {{kStartupSelectorData32, false, false, true},
                        {kStartupSelectorCode32, true, false, true},
                        {kStartupSelectorData, false, false, false},
                        {kStartupSelectorCode64, true, true, false}};
  for (const Need& need : needs) {
    const std::optional<uint64_t> found = GdtDescriptor(gdt, need.selector);
    if (!found) {
      return false;
    }
    const uint64_t d = *found;
    if ((d & kDescriptorPresent) == 0 || (d & kDescriptorCodeOrData) == 0 ||
        ((d & kDescriptorCode) != 0) != need.code) {
      return false;
    }
    if (need.code && ((d & kDescriptorLong) != 0) != need.long_mode) {
      return false;
    }
    if (need.default32 && (d & kDescriptorDefault32) == 0) {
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
bool CodeIsTheDrivers(const WakeUpBufferLayout& page) {
  const uint64_t protected_target = kRealToProtectedJumpOffset + kRealToProtectedTargetOffset;
  const uint64_t long_target = kProtectedToLongJumpOffset + kProtectedToLongTargetOffset;
  if (ApStartupCodeSize != kStartupCodeLength) {
    return false;
  }
  for (uint64_t k = 0; k < kStartupCodeLength; ++k) {
    bool patched = (k >= protected_target && k < protected_target + 4) ||
                   (k >= long_target && k < long_target + 4);
    if (!patched && page.Code[k] != ApStartupCode[k]) {
      return false;
    }
  }
  return true;
}

// The checks of what the 32- and 64-bit parts depend on; the first failing one as a hazard.
std::string StartupHazard(uint64_t buffer, const WakeUpBufferLayout& page, uint64_t sender_cr3) {
  const WakeUpStartupData& data = page.Data;
  if (!CodeIsTheDrivers(page)) {
    return "does not hold the driver's start-up code";
  }
  if (Read32(buffer + kRealToProtectedJumpOffset + kRealToProtectedTargetOffset) !=
          buffer + kProtectedModeEntryOffset ||
      Read32(buffer + kProtectedToLongJumpOffset + kProtectedToLongTargetOffset) !=
          buffer + kLongModeEntryOffset) {
    return "has far jumps that are not patched for this buffer";
  }
  const DescriptorRegister gdt = RegisterFrom(data.ApGdtr), idt = RegisterFrom(data.ApIdtr);
  if (!TableCopyUsable(gdt) || !SelectorsUsable(gdt)) {
    return "names a GDT copy (" + HexText(gdt.Base) + ", limit " + HexText(gdt.Limit) +
           ") that is not below 4 GiB in memory with the start-up code's selectors";
  }
  if (!TableCopyUsable(idt)) {
    return "names an IDT copy (" + HexText(idt.Base) + ") that is not below 4 GiB in memory";
  }
  if (sender_cr3 >= k4GiB || data.ApCr3 != uint32_t(sender_cr3)) {
    return "gives CR3 " + HexText(data.ApCr3) + " for page tables at " + HexText(sender_cr3);
  }
  if (data.BufferStart != buffer) {
    return "gives BufferStart " + HexText(data.BufferStart);
  }
  return "";
}

// The slot [top - size, top) must lie wholly inside the stack area that MP start-up names for the
// S3 path: at the S3 CPU structure's StackAreaAddress, MaximumNumberOfCpus slots of the format's
// 0x8000 bytes. Empty when it does, else why not. Nothing here trusts the driver's arithmetic.
std::string SlotOutsideStackArea(uint64_t top, uint64_t size) {
  const uint64_t address = DriverS3CpuDataArea();
  if (address == 0 || !Machine::IsMemory(address, sizeof(S3CpuDataAreaLayout))) {
    return "there is no S3 CPU data area to name one";
  }
  const auto& area = *reinterpret_cast<const S3CpuDataAreaLayout*>(address);
  const uint64_t base = area.Structure.StackAreaAddress;
  const uint64_t slots = area.MaximumNumberOfCpus;
  const std::string named =
      "the S3 CPU structure names " + HexText(base) + " with " + std::to_string(slots) + " slots";
  if (slots > (kPhysicalLimit - kPhysicalBase) / kApStackSize ||
      !Machine::IsMemory(base, slots * kApStackSize)) {
    return named + ", which is not memory";
  }
  const uint64_t end = base + slots * kApStackSize;
  if (size != kApStackSize || top < size || top - size < base || top > end) {
    return named + ", up to " + HexText(end) + "; the slot of " + HexText(size) +
           " bytes is not in it";
  }
  return "";
}

// The real-mode part after the counting check: the descriptor tables with 32-bit bases,
// protection on, and the far jump into the 32-bit code.
std::string SwitchToProtectedMode(Processor& cpu, const WakeUpStartupData& data) {
  DescriptorRegister gdt = RegisterFrom(data.ApGdtr), idt = RegisterFrom(data.ApIdtr);
  gdt.Base &= 0xFFFFFFFF;
  idt.Base &= 0xFFFFFFFF;
  cpu.gdtr = gdt;
  cpu.idtr = idt;
  std::string fault = MoveToCr0(cpu, kStartupCr0);
  if (!fault.empty()) {
    return fault;
  }
  CodeMode mode = ModeAfterFarJump(cpu, kStartupSelectorCode32);
  if (mode != CodeMode::kProtected32) {
    return std::string("the far jump to the protected-mode part leaves it in ") +
           CodeModeName(mode);
  }
  cpu.cs = kStartupSelectorCode32;
  return "";
}

// The protected-mode part: 32-bit data selectors, CR4, the BSP's page tables, long mode enabled
// with the buffer's further EFER bits (the low half, as the code ORs them into EAX) and paging on,
// and the far jump into the 64-bit code.
std::string SwitchToLongMode(Processor& cpu, const WakeUpBufferLayout& page) {
  cpu.ds = cpu.es = cpu.fs = cpu.gs = cpu.ss = kStartupSelectorData32;
  std::string fault = MoveToCr4(cpu, cpu.cr4 | kCr4StartupBits);
  if (fault.empty()) {
    cpu.WriteRegister("cr3", cpu.cr3, page.Data.ApCr3);
    fault = WriteEfer(cpu, cpu.ExecuteRdmsr(kEferMsr) | kEferLongModeEnable | page.ApEferBits);
  }
  if (fault.empty()) {
    fault = MoveToCr0(cpu, cpu.cr0 | kCr0Paging);
  }
  if (!fault.empty()) {
    return fault;
  }
  CodeMode mode = ModeAfterFarJump(cpu, kStartupSelectorCode64);
  if (mode != CodeMode::k64Bit) {
    return std::string("the far jump to the 64-bit part leaves it in ") + CodeModeName(mode);
  }
  cpu.cs = kStartupSelectorCode64;
  cpu.ds = cpu.es = cpu.ss = kStartupSelectorData; // FS and GS keep the 32-bit data selector
  return "";
}

// The APIC ID the start-up code goes by: the x2APIC ID of leaf 0xB where the highest standard leaf
// reaches it and its sub-leaf 0 has a level type, else the initial APIC ID of leaf 1.
uint32_t StartupApicId(Processor& cpu) {
  if (cpu.ExecuteCpuid(kLeafHighestStandard, 0).Eax >= kLeafTopology) {
    const CpuidResult topology = cpu.ExecuteCpuid(kLeafTopology, 0);
    if (((topology.Ecx >> 8) & 0xFF) != 0) {
      return topology.Edx;
    }
  }
  return cpu.ExecuteCpuid(kLeafFeatures, 0).Ebx >> 24;
}

// With paging on, what the code touches goes through the page tables at CR3: the code in the
// buffer, the GDT copy the far jump and the segment loads read, the start-up data, and the top of
// the stack slot that the call writes. The procedure is the driver's host code, outside simulated
// memory, and is not walked. Empty when nothing faults, else the first fault.
struct Touch {
  uint64_t linear;
  PageAccess access;
};

template <size_t N> std::string PagingFault(const Processor& cpu, const Touch (&touches)[N]) {
  for (const Touch& touch : touches) {
    const PageTranslation translation = TranslateLinear(cpu, touch.linear, touch.access);
    if (!translation.modelled) {
      return "";
    }
    if (!translation.fault.empty()) {
      return "page fault on " + translation.fault;
    }
    if (translation.physical != touch.linear) {
      return "the page tables map " + HexText(touch.linear) + " to " +
             HexText(translation.physical) + ", not to itself";
    }
  }
  return "";
}

std::string LongModeEntryFault(const Processor& cpu, uint64_t buffer,
                               const WakeUpStartupData& data) {
  const Touch touches[] = {{buffer + kProtectedToLongJumpOffset, PageAccess::kFetch},
                           {data.ApGdtr.Base + kStartupSelectorCode64, PageAccess::kRead},
                           {buffer + kLongModeEntryOffset, PageAccess::kFetch},
                           {buffer + offsetof(WakeUpBufferLayout, Data), PageAccess::kRead}};
  return PagingFault(cpu, touches);
}

std::string CallFault(const Processor& cpu, uint64_t stack_top) {
  const Touch touches[] = {{stack_top - 1, PageAccess::kWrite}};
  return PagingFault(cpu, touches);
}

// What ApLeftOutCode does for a processor without an ApTable entry: in the counting phase, its
// ID's bit in the left-out map, or one more in the count beyond the map; nothing otherwise.
void RecordLeftOut(Machine& machine, Processor& cpu, WakeUpBufferLayout& page, uint32_t id) {
  if (page.Data.BistCollect == 0) {
    return;
  }
  if (ApLeftOutCodeSize > kLeftOutCodeLength ||
      std::memcmp(page.LeftOutCode, ApLeftOutCode, ApLeftOutCodeSize) != 0) {
    machine.ReportHazard("processor " + std::to_string(cpu.index()) +
                         " jumps to code for processors without an ApTable entry that is not "
                         "the driver's");
    return;
  }
  if (id < kLeftOutMapBits) {
    __atomic_fetch_or(&page.LeftOutMap[id / 8], uint8_t(1u << (id % 8)), __ATOMIC_SEQ_CST);
  } else {
    uint32_t* beyond = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(&page) +
                                                   offsetof(WakeUpBufferLayout, LeftOutBeyondMap));
    __atomic_fetch_add(beyond, 1u, __ATOMIC_SEQ_CST);
  }
  machine.events().Record(static_cast<int>(cpu.index()), "left_out", {{"apic_id", id}});
}

// From the start-up IPI: the real-mode data segment from the vector's page, the APIC ID from
// CPUID, then the counting phase or the switch to 64-bit mode, each step as the code takes it.
ApStartup RunStartupCode(Machine& machine, Processor& cpu, uint64_t buffer, uint32_t eax,
                         uint64_t sender_cr3,
                         const std::function<void(const ApStartup&)>& before_call) {
  ApStartup outcome;
  outcome.buffer = buffer;
  WakeUpBufferLayout& page = *reinterpret_cast<WakeUpBufferLayout*>(buffer);
  cpu.cs = cpu.ds = uint16_t(buffer >> 4);
  const uint32_t id = StartupApicId(cpu);
  if (id >= kApTableEntryCount) {
    RecordLeftOut(machine, cpu, page, id);
    outcome.halted_because = "APIC ID " + std::to_string(id) + " has no ApTable entry";
    return outcome;
  }
  if (page.Data.BistCollect != 0) {
    page.Data.ApTable[id].Number = 1;
    page.Data.ApTable[id].Bist = eax;
    outcome.counted = true;
    machine.events().Record(static_cast<int>(cpu.index()), "count",
                            {{"initial_apic_id", id}, {"bist", eax}});
    return outcome;
  }
  const std::string where =
      "processor " + std::to_string(cpu.index()) + " woken at " + HexText(buffer) + ": ";
  std::string hazard = StartupHazard(buffer, page, sender_cr3);
  if (!hazard.empty()) {
    machine.ReportHazard(where + "the wake-up buffer " + hazard);
    outcome.halted_because = "wake-up buffer " + hazard;
    return outcome;
  }
  std::string fault = SwitchToProtectedMode(cpu, page.Data);
  if (fault.empty()) {
    fault = SwitchToLongMode(cpu, page);
  }
  if (fault.empty()) {
    fault = LongModeEntryFault(cpu, buffer, page.Data);
  }
  if (!fault.empty()) {
    machine.ReportHazard(where + "the start-up code faults or runs astray: " + fault);
    outcome.halted_because = fault;
    return outcome;
  }
  const uint32_t number = page.Data.ApTable[id].Number;
  if (number >= page.StackSlotCount) {
    outcome.halted_because = "processor number " + std::to_string(number) + " has no stack slot";
    return outcome;
  }
  // The start-up code compares the number's owner byte before it takes the slot; the table has
  // room for the numbers below 64 only, so a slot count above 64 would read past it.
  if (number >= kNumberOwnerCount) {
    machine.ReportHazard("processor " + std::to_string(cpu.index()) + " took number " +
                         std::to_string(number) + ", which has no owner byte in the buffer");
    outcome.halted_because = "processor number without an owner byte";
    return outcome;
  }
  if (page.NumberOwner[number] != id) {
    outcome.halted_because = "processor number " + std::to_string(number) + " belongs to APIC ID " +
                             std::to_string(page.NumberOwner[number]);
    return outcome;
  }
  // The slot's top as the code computes it, in 64-bit arithmetic that wraps.
  const uint64_t top = page.Data.StackStart + (uint64_t(number) + 1) * page.Data.StackSize;
  const std::string outside = SlotOutsideStackArea(top, page.Data.StackSize);
  if (!outside.empty()) {
    machine.ReportHazard("processor " + std::to_string(cpu.index()) + " would run on the stack " +
                         "slot below " + HexText(top) + " outside the stack area: " + outside);
    outcome.halted_because = "stack slot outside the stack area";
    return outcome;
  }
  outcome.stack_top = top;
  if (page.Data.ApProcedure == 0) {
    outcome.halted_because = "no procedure";
    return outcome;
  }
  fault = CallFault(cpu, top);
  if (!fault.empty()) {
    machine.ReportHazard(where + "the start-up code faults or runs astray: " + fault);
    outcome.halted_because = fault;
    return outcome;
  }
  using ApProcedure = EFIAPI void (*)();
  before_call(outcome);
  outcome.procedure_called = true;
  const uint64_t procedure = page.Data.ApProcedure;
  machine.events().Record(
      static_cast<int>(cpu.index()), "procedure_start",
      {{"address", procedure}, {"number", number}, {"assigned", DriverAssignedProcedure(number)}});
  cpu.in_startup_procedure = true;
  reinterpret_cast<ApProcedure>(procedure)();
  cpu.in_startup_procedure = false;
  machine.events().Record(static_cast<int>(cpu.index()), "procedure_end", {{"address", procedure}});
  return outcome;
}

} // namespace

// Every way out of the start-up code is its halt loop, which clears the interrupt flag first. The
// procedure may have exchanged roles with the BSP, so the processor that halts is the one this
// thread is now. The real code runs beside these steps on an emulated processor, and the two must
// agree (startup_check.h).
ApStartup ExecuteStartupCode(Machine& machine, Processor& cpu, uint64_t buffer, uint32_t eax,
                             uint64_t sender_cr3, const std::function<void()>& before_call) {
  StartupComparison real_code(machine, cpu, buffer, eax);
  ApStartup outcome =
      RunStartupCode(machine, cpu, buffer, eax, sender_cr3, [&](const ApStartup& so_far) {
        real_code.AtCall(so_far);
        before_call();
      });
  real_code.AfterSteps(outcome);
  Machine::Current()->interrupt_flag = false;
  return outcome;
}

} // namespace sim
