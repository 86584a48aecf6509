// The real start-up code on an emulated processor, beside the simulator's steps. A 16-bit engine
// runs real mode, the switch into protected mode and the protected-mode part up to the far jump
// into 64-bit code; there a 64-bit engine takes over in the state that jump leaves, since a guest
// WRMSR to EFER cannot set LME in the 16-bit engine. It runs up to the near call of the procedure.
#include "sim/machine/startup_check.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "driver/mp/wake_up_buffer.h"
#include "sim/machine/control_registers.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/segment_descriptor.h"
#include "sim/machine/unicorn_engine.h"

namespace sim {
namespace {

constexpr uint64_t kEmulatedPage = 0x1000;
constexpr size_t kStartupInstructionBudget = 20000;
// The space the start-up code leaves at the top of the slot for the callee (local_apic.h).
constexpr uint64_t kCalleeHomeSpace = 0x20;
constexpr uint64_t kReturnAddressSize = 8;
constexpr uint64_t kFlagInterrupt = 1ull << 9;
constexpr uint64_t kFlagDirection = 1ull << 10;
constexpr uint64_t kFlagsReserved = 1ull << 1;
// The upper halves of the general registers are undefined after the switch into 64-bit mode: the
// 64-bit engine starts with this pattern there, so code that relies on them goes astray.
constexpr uint64_t kUndefinedUpperHalf = 0xA5A5A5A500000000ull;
// Stand-in identity tables for the first 4 GiB in 2 MiB pages, placed in emulator memory below
// simulated memory (which starts at kPhysicalBase): a directory pointer table and four
// directories.
constexpr uint64_t kStandInDirectories[] = {0x1000, 0x6000};
constexpr uint64_t kDirectoryEntries = 512;
constexpr uint64_t kPresentWritable = 0x3;
constexpr uint64_t kLargePage = 0x83; // present, writable, 2 MiB
constexpr size_t kMostTablePages = 4096;
constexpr uint64_t kTableAddressMask = 0x000FFFFFFFFFF000ull;
constexpr uint64_t kEntryPresent = 1, kEntryLargePage = 1ull << 7;
constexpr uint64_t kExecuteDisable = 1ull << 63;

// The wake-up buffers' counting wake-ups write their ApTable entries into one page at the same
// time; with the check on they take turns, so that each copy of the page and each comparison sees
// only its own processor's writes.
std::mutex counting_turns;
std::atomic<uint64_t> wake_ups_compared{0};

const int kGeneralRegisters[] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                                 UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                 UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                 UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
// The same registers as the 16-bit engine names them (it has no 64-bit names): the first eight.
const int kLegacyRegisters[] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

struct FarJump {
  uint64_t offset;
  uint16_t selector;
};

struct NearCall {
  uint64_t target;
  uint64_t return_address;
};

bool IsLegacyPrefix(uint8_t byte) {
  switch (byte) {
  case 0x26:
  case 0x2E:
  case 0x36:
  case 0x3E:
  case 0x64:
  case 0x65:
  case 0x66:
  case 0x67:
  case 0xF0:
  case 0xF2:
  case 0xF3:
    return true;
  }
  return false;
}

// The instruction bytes at address, up to the end of its page.
std::vector<uint8_t> InstructionBytes(UnicornEngine& engine, uint64_t address) {
  const uint64_t size = std::min<uint64_t>(16, kEmulatedPage - (address & (kEmulatedPage - 1)));
  return engine.Read(address, size);
}

uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t k = 0; k < size && at + k < bytes.size(); ++k) {
    value |= uint64_t(bytes[at + k]) << (8 * k);
  }
  return value;
}

// JMP ptr16:16 / ptr16:32, with the operand size the code segment and a 0x66 prefix give.
std::optional<FarJump> DecodeFarJump(const std::vector<uint8_t>& bytes, bool default32) {
  size_t k = 0;
  bool operand_prefix = false;
  while (k < bytes.size() && IsLegacyPrefix(bytes[k])) {
    operand_prefix |= bytes[k] == 0x66;
    ++k;
  }
  if (k >= bytes.size() || bytes[k] != 0xEA) {
    return std::nullopt;
  }
  const size_t offset_size = default32 != operand_prefix ? 4 : 2;
  return FarJump{LittleEndian(bytes, k + 1, offset_size),
                 uint16_t(LittleEndian(bytes, k + 1 + offset_size, 2))};
}

// CALL rel32 and CALL r/m64 with a register operand, in 64-bit code.
std::optional<NearCall> DecodeNearCall(UnicornEngine& engine, uint64_t address) {
  const std::vector<uint8_t> bytes = InstructionBytes(engine, address);
  size_t k = 0;
  while (k < bytes.size() && IsLegacyPrefix(bytes[k])) {
    ++k;
  }
  uint8_t rex = 0;
  if (k < bytes.size() && (bytes[k] & 0xF0) == 0x40) {
    rex = bytes[k++];
  }
  if (k + 5 <= bytes.size() && bytes[k] == 0xE8) {
    const int32_t relative = int32_t(uint32_t(LittleEndian(bytes, k + 1, 4)));
    const uint64_t next = address + k + 5;
    return NearCall{next + int64_t(relative), next};
  }
  if (k + 2 <= bytes.size() && bytes[k] == 0xFF && (bytes[k + 1] >> 6) == 3 &&
      ((bytes[k + 1] >> 3) & 7) == 2) {
    const unsigned reg = (bytes[k + 1] & 7) | ((rex & 1) << 3);
    return NearCall{engine.Reg(kGeneralRegisters[reg]), address + k + 2};
  }
  return std::nullopt;
}

uint64_t DescriptorAt(UnicornEngine& engine, uint64_t gdt_base, uint16_t selector) {
  const std::vector<uint8_t> bytes = engine.Read(gdt_base + (selector & ~7u), 8);
  return LittleEndian(bytes, 0, 8);
}

// Pages come from simulated physical memory as the code first touches them; the buffer page with
// the scenario's patches.
void AttachSimulatedMemory(UnicornEngine& engine, uint64_t buffer,
                           const std::vector<EmulatedBufferPatch>& patches) {
  engine.CopyFromPhysical(buffer, WakeUpBufferSize);
  for (const EmulatedBufferPatch& patch : patches) {
    engine.Write(buffer + patch.offset, &patch.value, 1);
  }
  engine.on_unmapped = [](UnicornEngine& e, uint64_t page) {
    if (!Machine::IsMemory(page, kEmulatedPage)) {
      return false;
    }
    e.CopyFromPhysical(page, kEmulatedPage);
    return true;
  };
}

void Write64(UnicornEngine& engine, uint64_t address, uint64_t value) {
  engine.Write(address, &value, sizeof value);
}

// Four directories of 2 MiB pages for the first 4 GiB, on pages that hold nothing else.
uint64_t InstallStandInDirectories(UnicornEngine& engine, uint64_t cr3_page) {
  uint64_t directories = kStandInDirectories[0];
  if (cr3_page >= directories && cr3_page < directories + 4 * kEmulatedPage) {
    directories = kStandInDirectories[1];
  }
  engine.Map(directories, 4 * kEmulatedPage);
  for (uint64_t d = 0; d < 4; ++d) {
    for (uint64_t entry = 0; entry < kDirectoryEntries; ++entry) {
      Write64(engine, directories + d * kEmulatedPage + 8 * entry,
              ((d << 30) + (entry << 21)) | kLargePage);
    }
  }
  return directories;
}

// The 16-bit engine walks tables in the PAE format while LME stays clear in it: a directory
// pointer table at CR3.
void InstallStandInPaeTables(UnicornEngine& engine, uint64_t cr3) {
  const uint64_t table = cr3 & ~0x1Full;
  const uint64_t directories = InstallStandInDirectories(engine, table & ~(kEmulatedPage - 1));
  engine.Map(table, 32);
  for (uint64_t d = 0; d < 4; ++d) {
    Write64(engine, table + 8 * d, (directories + d * kEmulatedPage) | 1);
  }
}

// In the 64-bit engine: a PML4 at CR3 whose first entry names a directory pointer table.
void InstallStandIn4LevelTables(UnicornEngine& engine, uint64_t cr3) {
  const uint64_t pml4 = cr3 & kTableAddressMask;
  const uint64_t directories = InstallStandInDirectories(engine, pml4);
  const uint64_t pointers = directories + 4 * kEmulatedPage;
  engine.Map(pml4, kEmulatedPage);
  engine.Map(pointers, kEmulatedPage);
  Write64(engine, pml4, pointers | kPresentWritable);
  for (uint64_t d = 0; d < 4; ++d) {
    Write64(engine, pointers + 8 * d, (directories + d * kEmulatedPage) | kPresentWritable);
  }
}

// The firmware's own tables, where CR3 names simulated memory: every table page reachable from
// it, since the engine's page walk does not ask for pages it lacks. The engine cannot set
// EFER.NXE, so under NXE its copies lose the execute-disable bits, which would be reserved bits
// to it; the simulator's own page walk still checks them.
void CopyPageTables(UnicornEngine& engine, uint64_t table, int level, bool no_execute,
                    size_t& pages) {
  if (pages >= kMostTablePages || !Machine::IsMemory(table, kEmulatedPage) ||
      engine.IsMapped(table)) {
    return;
  }
  engine.CopyFromPhysical(table, kEmulatedPage);
  ++pages;
  for (uint64_t entry = 0; entry < kDirectoryEntries; ++entry) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(table + 8 * entry), sizeof value);
    if (no_execute && (value & kExecuteDisable) != 0) {
      Write64(engine, table + 8 * entry, value & ~kExecuteDisable);
    }
    if (level > 1 && (value & kEntryPresent) != 0 &&
        (level == 4 || (value & kEntryLargePage) == 0)) {
      CopyPageTables(engine, value & kTableAddressMask, level - 1, no_execute, pages);
    }
  }
}

std::array<uint32_t, 4> CpuidOf(const Processor& cpu, uint32_t leaf, uint32_t sub_leaf) {
  const CpuidResult r = cpu.Cpuid(leaf, sub_leaf);
  return {r.Eax, r.Ebx, r.Ecx, r.Edx};
}

std::string StopText(UnicornEngine& engine, uc_err err) {
  if (engine.exception) {
    return "takes exception " + std::to_string(*engine.exception) + " at EIP " +
           HexText(engine.Reg(UC_X86_REG_EIP));
  }
  if (engine.halted_at) {
    return "halts at " + HexText(*engine.halted_at);
  }
  if (err != UC_ERR_OK) {
    return std::string("stops: ") + uc_strerror(err);
  }
  return "runs on past " + std::to_string(kStartupInstructionBudget) + " instructions";
}

} // namespace

// What the real code did on the emulated processor.
struct StartupComparison::Emulated {
  std::optional<ProcedureEntryState> call; // reached the procedure call
  std::string stopped;                     // otherwise how it ended
  bool halted = false;
  std::vector<uint8_t> buffer_after; // the buffer page as it left it
  std::vector<EmulatedBufferPatch> patches;
};

namespace {

struct RealModeResult {
  std::optional<FarJump> long_jump;
  std::optional<uint64_t> efer_written;
};

// From the INIT state at the buffer's first byte to the far jump into 64-bit code (or a halt).
RealModeResult RunUpToLongMode(UnicornEngine& engine, const Processor& cpu, uint64_t buffer,
                               uint32_t eax, StartupComparison::Emulated& out) {
  RealModeResult result;
  engine.SetReg(UC_X86_REG_CR0, cpu.cr0);
  engine.SetReg(UC_X86_REG_CR4, cpu.cr4);
  engine.SetReg(UC_X86_REG_EFLAGS, kFlagsReserved | (cpu.interrupt_flag ? kFlagInterrupt : 0));
  engine.SetMmr(UC_X86_REG_GDTR, cpu.gdtr.Base, cpu.gdtr.Limit);
  engine.SetMmr(UC_X86_REG_IDTR, cpu.idtr.Base, cpu.idtr.Limit);
  engine.SetReg(UC_X86_REG_CS, buffer >> 4);
  engine.SetReg(UC_X86_REG_DS, cpu.ds);
  engine.SetReg(UC_X86_REG_ES, cpu.es);
  engine.SetReg(UC_X86_REG_FS, cpu.fs);
  engine.SetReg(UC_X86_REG_GS, cpu.gs);
  engine.SetReg(UC_X86_REG_SS, cpu.ss);
  engine.SetReg(UC_X86_REG_EAX, eax);
  std::optional<uint64_t> tables_at;
  engine.on_instruction = [&](UnicornEngine& e, uint64_t address) {
    const uint64_t cr0 = e.Reg(UC_X86_REG_CR0);
    const uint64_t cr3 = e.Reg(UC_X86_REG_CR3);
    if ((cr0 & kCr0Paging) == 0 && tables_at != cr3) {
      InstallStandInPaeTables(e, cr3);
      tables_at = cr3;
    }
    const std::vector<uint8_t> bytes = InstructionBytes(e, address);
    if (bytes.size() >= 2 && bytes[0] == 0x0F && bytes[1] == 0x30 &&
        uint32_t(e.Reg(UC_X86_REG_ECX)) == kEferMsr) {
      result.efer_written = (e.Reg(UC_X86_REG_EDX) << 32) | uint32_t(e.Reg(UC_X86_REG_EAX));
    }
    if ((cr0 & kCr0ProtectionEnable) == 0 || !result.efer_written) {
      return;
    }
    const uint64_t gdt = e.Mmr(UC_X86_REG_GDTR).base;
    const bool default32 =
        (DescriptorAt(e, gdt, uint16_t(e.Reg(UC_X86_REG_CS))) & kDescriptorDefault32) != 0;
    const std::optional<FarJump> jump = DecodeFarJump(bytes, default32);
    if (jump && (DescriptorAt(e, gdt, jump->selector) & kDescriptorLong) != 0 &&
        (*result.efer_written & kEferLongModeEnable) != 0) {
      result.long_jump = jump;
      e.stop_address = address;
    }
  };
  const uc_err err = engine.Run(buffer, kStartupInstructionBudget);
  if (!result.long_jump) {
    out.halted = engine.halted_at.has_value() && !engine.exception;
    out.stopped = StopText(engine, err);
  }
  return result;
}

// From the long-mode entry, in the state the far jump leaves, to the procedure call.
void RunUpToCall(UnicornEngine& from, UnicornEngine& engine, const RealModeResult& switched,
                 StartupComparison::Emulated& out) {
  const uint64_t cr3 = from.Reg(UC_X86_REG_CR3);
  uint64_t efer = *switched.efer_written;
  if (Machine::IsMemory(cr3 & kTableAddressMask, kEmulatedPage)) {
    size_t pages = 0;
    CopyPageTables(engine, cr3 & kTableAddressMask, 4, (efer & kEferNoExecuteEnable) != 0, pages);
  } else {
    InstallStandIn4LevelTables(engine, cr3);
  }
  // The selectors first: the engine loads their descriptors through paging once it is on, and a
  // fault there cannot be taken outside a run.
  const uc_x86_mmr gdtr = from.Mmr(UC_X86_REG_GDTR), idtr = from.Mmr(UC_X86_REG_IDTR);
  engine.SetMmr(UC_X86_REG_GDTR, gdtr.base, gdtr.limit);
  engine.SetMmr(UC_X86_REG_IDTR, idtr.base, idtr.limit);
  engine.SetReg(UC_X86_REG_CS, switched.long_jump->selector);
  for (int reg : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
    engine.SetReg(reg, from.Reg(reg));
  }
  engine.SetReg(UC_X86_REG_CR4, from.Reg(UC_X86_REG_CR4));
  engine.SetReg(UC_X86_REG_CR3, cr3);
  engine.SetReg(UC_X86_REG_CR0, from.Reg(UC_X86_REG_CR0));
  for (size_t k = 0; k < std::size(kGeneralRegisters); ++k) {
    const uint64_t low = k < std::size(kLegacyRegisters) ? from.Reg(kLegacyRegisters[k]) : 0;
    engine.SetReg(kGeneralRegisters[k], kUndefinedUpperHalf | uint32_t(low));
  }
  engine.SetReg(UC_X86_REG_RFLAGS, from.Reg(UC_X86_REG_EFLAGS));
  std::optional<NearCall> call;
  engine.on_instruction = [&](UnicornEngine& e, uint64_t address) {
    const std::vector<uint8_t> bytes = InstructionBytes(e, address);
    if (bytes.size() >= 2 && bytes[0] == 0x0F && bytes[1] == 0x30 &&
        uint32_t(e.Reg(UC_X86_REG_ECX)) == kEferMsr) {
      efer = (e.Reg(UC_X86_REG_EDX) << 32) | uint32_t(e.Reg(UC_X86_REG_EAX));
    }
    call = DecodeNearCall(e, address);
    if (call) {
      e.stop_address = address;
    }
  };
  const uc_err err = engine.Run(switched.long_jump->offset, kStartupInstructionBudget);
  if (!engine.stopped_at || !call) {
    out.halted = engine.halted_at.has_value() && !engine.exception;
    out.stopped = StopText(engine, err);
    return;
  }
  ProcedureEntryState state;
  state.cr0 = engine.Reg(UC_X86_REG_CR0);
  state.cr3 = engine.Reg(UC_X86_REG_CR3);
  state.cr4 = engine.Reg(UC_X86_REG_CR4);
  // Paging on with LME set makes long mode active.
  state.efer = efer | ((efer & kEferLongModeEnable) != 0 && (state.cr0 & kCr0Paging) != 0
                           ? kEferLongModeActive
                           : 0);
  const uc_x86_mmr gdt = engine.Mmr(UC_X86_REG_GDTR), idt = engine.Mmr(UC_X86_REG_IDTR);
  state.gdtr = DescriptorRegister{uint16_t(gdt.limit), gdt.base};
  state.idtr = DescriptorRegister{uint16_t(idt.limit), idt.base};
  state.cs = uint16_t(engine.Reg(UC_X86_REG_CS));
  state.ds = uint16_t(engine.Reg(UC_X86_REG_DS));
  state.es = uint16_t(engine.Reg(UC_X86_REG_ES));
  state.fs = uint16_t(engine.Reg(UC_X86_REG_FS));
  state.gs = uint16_t(engine.Reg(UC_X86_REG_GS));
  state.ss = uint16_t(engine.Reg(UC_X86_REG_SS));
  state.rsp = engine.Reg(UC_X86_REG_RSP) - kReturnAddressSize;
  state.rip = call->target;
  state.return_address = call->return_address;
  const uint64_t flags = engine.Reg(UC_X86_REG_RFLAGS);
  state.interrupt_flag = (flags & kFlagInterrupt) != 0;
  state.direction_flag = (flags & kFlagDirection) != 0;
  out.call = state;
}

void Emulate(const Processor& cpu, uint64_t buffer, uint32_t eax,
             StartupComparison::Emulated& out) {
  try {
    UnicornEngine real_mode(UC_MODE_16);
    AttachSimulatedMemory(real_mode, buffer, out.patches);
    real_mode.cpuid = [&cpu](uint32_t leaf, uint32_t sub_leaf) {
      return CpuidOf(cpu, leaf, sub_leaf);
    };
    const RealModeResult switched = RunUpToLongMode(real_mode, cpu, buffer, eax, out);
    if (switched.long_jump) {
      UnicornEngine long_mode(UC_MODE_64);
      AttachSimulatedMemory(long_mode, buffer, out.patches);
      long_mode.cpuid = real_mode.cpuid;
      RunUpToCall(real_mode, long_mode, switched, out);
      out.buffer_after = long_mode.Read(buffer, WakeUpBufferSize);
    } else {
      out.buffer_after = real_mode.Read(buffer, WakeUpBufferSize);
    }
  } catch (const std::exception& failure) {
    out.stopped = std::string("cannot be run: ") + failure.what();
  }
}

void Compare(std::vector<std::string>& differences, const char* name, uint64_t real,
             uint64_t model) {
  if (real != model) {
    differences.push_back(std::string(name) + " " + HexText(real) + " where the simulator has " +
                          HexText(model));
  }
}

// The simulator's state at the call: the processor as its steps left it, the stack pointer the
// slot gives and the procedure the buffer names.
ProcedureEntryState ModelEntryState(const Processor& cpu, const ApStartup& so_far,
                                    uint64_t buffer) {
  ProcedureEntryState state;
  state.cr0 = cpu.cr0;
  state.cr3 = cpu.cr3;
  state.cr4 = cpu.cr4;
  state.efer = cpu.Msr(kEferMsr).value_or(0);
  state.gdtr = cpu.gdtr;
  state.idtr = cpu.idtr;
  state.cs = cpu.cs, state.ds = cpu.ds, state.es = cpu.es;
  state.fs = cpu.fs, state.gs = cpu.gs, state.ss = cpu.ss;
  state.rsp = so_far.stack_top - kCalleeHomeSpace - kReturnAddressSize;
  state.rip = reinterpret_cast<const WakeUpBufferPage*>(buffer)->Data.ApProcedure;
  state.interrupt_flag = cpu.interrupt_flag;
  return state;
}

std::vector<std::string> EntryDifferences(const ProcedureEntryState& real,
                                          const ProcedureEntryState& model, uint64_t buffer) {
  std::vector<std::string> d;
  Compare(d, "CR0", real.cr0, model.cr0);
  Compare(d, "CR3", real.cr3, model.cr3);
  Compare(d, "CR4", real.cr4, model.cr4);
  Compare(d, "EFER", real.efer, model.efer);
  const DescriptorRegister rg = real.gdtr, mg = model.gdtr, ri = real.idtr, mi = model.idtr;
  Compare(d, "GDTR base", rg.Base, mg.Base);
  Compare(d, "GDTR limit", rg.Limit, mg.Limit);
  Compare(d, "IDTR base", ri.Base, mi.Base);
  Compare(d, "IDTR limit", ri.Limit, mi.Limit);
  Compare(d, "CS", real.cs, model.cs);
  Compare(d, "DS", real.ds, model.ds);
  Compare(d, "ES", real.es, model.es);
  Compare(d, "FS", real.fs, model.fs);
  Compare(d, "GS", real.gs, model.gs);
  Compare(d, "SS", real.ss, model.ss);
  Compare(d, "RSP", real.rsp, model.rsp);
  Compare(d, "RIP", real.rip, model.rip);
  Compare(d, "RFLAGS.IF", real.interrupt_flag, model.interrupt_flag);
  Compare(d, "RFLAGS.DF", real.direction_flag, model.direction_flag);
  // The simulator halts the processor when the procedure returns: the real code must return
  // into its own bytes in the buffer to do the same.
  if (real.return_address < buffer || real.return_address >= buffer + ApStartupCodeLength) {
    d.push_back("return address " + HexText(real.return_address) +
                " outside the start-up code in the buffer");
  }
  return d;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

bool Patched(const std::vector<EmulatedBufferPatch>& patches, size_t offset) {
  for (const EmulatedBufferPatch& patch : patches) {
    if (patch.offset == offset) {
      return true;
    }
  }
  return false;
}

} // namespace

StartupComparison::StartupComparison(Machine& machine, Processor& cpu, uint64_t buffer,
                                     uint32_t eax)
    : machine_(machine), cpu_(cpu), buffer_(buffer) {
  if (!machine.startup_check().enabled) {
    return;
  }
  counting_ = reinterpret_cast<const WakeUpBufferPage*>(buffer)->Data.BistCollect != 0;
  if (counting_) {
    counting_turns.lock();
  }
  hazards_before_ = machine.hazards().size();
  emulated_ = std::make_unique<Emulated>();
  emulated_->patches = machine.startup_check().emulated_buffer_patches;
  Emulate(cpu, buffer, eax, *emulated_);
}

StartupComparison::~StartupComparison() {
  if (emulated_ && counting_) {
    counting_turns.unlock();
  }
}

void StartupComparison::Report(const std::string& difference) {
  machine_.ReportHazard("processor " + std::to_string(cpu_.index()) + " woken at " +
                        HexText(buffer_) + ": the start-up code run on an emulated processor " +
                        difference);
}

uint64_t StartupComparison::Compared() {
  return wake_ups_compared.load();
}

void StartupComparison::AtCall(const ApStartup& so_far) {
  if (!emulated_) {
    return;
  }
  ++wake_ups_compared;
  if (!emulated_->call) {
    Report(emulated_->stopped + " before the procedure call, where the simulator calls it");
    return;
  }
  const std::vector<std::string> differences =
      EntryDifferences(*emulated_->call, ModelEntryState(cpu_, so_far, buffer_), buffer_);
  if (!differences.empty()) {
    Report("calls the procedure with " + Joined(differences));
  }
}

void StartupComparison::AfterSteps(const ApStartup& outcome) {
  if (!emulated_ || outcome.procedure_called || machine_.hazards().size() != hazards_before_) {
    return; // compared at the call, or the simulator's own checks stopped it
  }
  ++wake_ups_compared;
  if (emulated_->call) {
    Report("calls " + HexText(emulated_->call->rip) + " with RSP " + HexText(emulated_->call->rsp) +
           ", where the simulator halts (" + outcome.halted_because + ")");
    return;
  }
  if (!emulated_->halted) {
    Report(emulated_->stopped + ", where the simulator halts (" + outcome.halted_because + ")");
    return;
  }
  if (!counting_ || emulated_->buffer_after.size() != WakeUpBufferSize) {
    return;
  }
  const uint8_t* page = reinterpret_cast<const uint8_t*>(buffer_);
  for (size_t k = 0; k < WakeUpBufferSize; ++k) {
    if (page[k] != emulated_->buffer_after[k] && !Patched(emulated_->patches, k)) {
      Report("leaves byte " + HexText(k) + " of the buffer " + HexText(emulated_->buffer_after[k]) +
             " where the simulator leaves " + HexText(page[k]));
      return;
    }
  }
}

} // namespace sim
