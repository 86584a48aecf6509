// The real start-up code on an emulated processor. A 16-bit engine runs real mode, the switch into
// protected mode and the protected-mode part up to the far jump into 64-bit code; there a 64-bit
// engine takes over in the state that jump leaves, since a guest WRMSR to EFER cannot set LME in
// the 16-bit engine. It runs up to the near call of the procedure.
#include "sim/machine/emulated_startup.h"

#include <stdexcept>
#include <vector>

#include "sim/machine/control_registers.h"
#include "sim/machine/emulated_page_tables.h"
#include "sim/machine/hex_text.h"
#include "sim/machine/segment_descriptor.h"
#include "sim/machine/unicorn_engine.h"
#include "sim/machine/wake_up_buffer_format.h"

namespace sim {
namespace {

constexpr uint64_t kEmulatedPage = 0x1000;
constexpr size_t kStartupInstructionBudget = 20000;
constexpr uint64_t kFlagInterrupt = 1ull << 9;
constexpr uint64_t kFlagDirection = 1ull << 10;
constexpr uint64_t kFlagsReserved = 1ull << 1;
// The upper halves of the general registers are undefined after the switch into 64-bit mode: the
// 64-bit engine starts with this pattern there, so code that relies on them goes astray.
constexpr uint64_t kUndefinedUpperHalf = 0xA5A5A5A500000000ull;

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
  engine.CopyFromPhysical(buffer, kWakeUpBufferSize);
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

struct RealModeResult {
  std::optional<FarJump> long_jump;
  std::optional<uint64_t> efer_written;
};

// From the INIT state at the buffer's first byte to the far jump into 64-bit code (or a halt).
RealModeResult RunUpToLongMode(UnicornEngine& engine, const Processor& cpu, uint64_t buffer,
                               uint32_t eax, EmulatedStartup& out) {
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
                 EmulatedStartup& out) {
  const uint64_t cr3 = from.Reg(UC_X86_REG_CR3);
  uint64_t efer = *switched.efer_written;
  if (!CopyPageTables(engine, cr3, (efer & kEferNoExecuteEnable) != 0)) {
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

} // namespace

EmulatedStartup EmulateStartupCode(const Processor& cpu, uint64_t buffer, uint32_t eax,
                                   const std::vector<EmulatedBufferPatch>& patches) {
  EmulatedStartup out;

  try {
    UnicornEngine real_mode(UC_MODE_16);
    AttachSimulatedMemory(real_mode, buffer, patches);
    real_mode.cpuid = [&cpu](uint32_t leaf, uint32_t sub_leaf) {
      return CpuidOf(cpu, leaf, sub_leaf);
    };
    const RealModeResult switched = RunUpToLongMode(real_mode, cpu, buffer, eax, out);
    if (switched.long_jump) {
      UnicornEngine long_mode(UC_MODE_64);
      AttachSimulatedMemory(long_mode, buffer, patches);
      long_mode.cpuid = real_mode.cpuid;
      RunUpToCall(real_mode, long_mode, switched, out);
      out.buffer_after = long_mode.Read(buffer, kWakeUpBufferSize);
    } else {
      out.buffer_after = real_mode.Read(buffer, kWakeUpBufferSize);
    }
  } catch (const std::exception& failure) {
    out.stopped = std::string("cannot be run: ") + failure.what();
  }
  return out;
}

} // namespace sim
