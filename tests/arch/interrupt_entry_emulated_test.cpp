// The image's real interrupt stubs and CommonInterruptEntry (the same NASM, assembled for this
// build) executed instruction by instruction on an emulated 64-bit processor. The test pushes the
// interrupt frame itself and enters the stub, since the emulator does not deliver through an IDT;
// a code hook at the handler's address inspects and edits the context.
//
// Everything is mapped at its host address, so the entry's RIP-relative reference to the driver's
// vector-table pointer and the context's pointers are the host's own.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "driver/arch/descriptor_tables.h"
#include "tests/support/host_mapped_emulator.h"

extern "C" const UINT8 InterruptEntryCodeEnd[];

namespace {

constexpr uint16_t kData = test::kEmulatedData, kOtherData = 0x18;
constexpr uint64_t kInterruptedRsp = 0x0FF0; // offset in the stack area, 16-byte aligned
constexpr uint8_t kUd2[] = {0x0F, 0x0B};

// The interrupted code's general registers, each a value of its own.
const std::pair<int, uint64_t> kRegisters[] = {
    {UC_X86_REG_RAX, 0x1010101010101010}, {UC_X86_REG_RBX, 0x2020202020202020},
    {UC_X86_REG_RCX, 0x3030303030303030}, {UC_X86_REG_RDX, 0x4040404040404040},
    {UC_X86_REG_RSI, 0x5050505050505050}, {UC_X86_REG_RDI, 0x6060606060606060},
    {UC_X86_REG_RBP, 0x7070707070707070}, {UC_X86_REG_R8, 0x8080808080808080},
    {UC_X86_REG_R9, 0x9090909090909090},  {UC_X86_REG_R10, 0xA0A0A0A0A0A0A0A0},
    {UC_X86_REG_R11, 0xB0B0B0B0B0B0B0B0}, {UC_X86_REG_R12, 0xC0C0C0C0C0C0C0C0},
    {UC_X86_REG_R13, 0xD0D0D0D0D0D0D0D0}, {UC_X86_REG_R14, 0xE0E0E0E0E0E0E0E0},
    {UC_X86_REG_R15, 0xF0F0F0F0F0F0F0F0},
};

struct HandlerCall {
  uint64_t vector = ~0ull;
  uint64_t context_address = 0;
  uint64_t rsp = 0;
  uint64_t rflags = 0;
  EFI_SYSTEM_CONTEXT_X64 context{};
  EFI_SYSTEM_CONTEXT_X64 context_after_spill{}; // when the handler spilled its arguments
};

class EmulatedEntry : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), UC_ERR_OK);
    // Test memory: page 0 code (handler, resume points), page 1 the GDT copy and the handler
    // table, pages 2-3 the stack.
    memory_ =
        static_cast<uint8_t*>(std::aligned_alloc(test::kEmulatedPage, 4 * test::kEmulatedPage));
    std::memset(memory_, 0, 4 * test::kEmulatedPage);
    Map(reinterpret_cast<uint64_t>(memory_), 4 * test::kEmulatedPage, UC_PROT_ALL);
    Map(reinterpret_cast<uint64_t>(InterruptEntryStubs),
        reinterpret_cast<uint64_t>(InterruptEntryCodeEnd) -
            reinterpret_cast<uint64_t>(InterruptEntryStubs),
        UC_PROT_READ | UC_PROT_EXEC);
    Map(reinterpret_cast<uint64_t>(&InterruptTablePointer), sizeof InterruptTablePointer,
        UC_PROT_READ);

    handler_ = memory_ + 0x100;
    handler_[0] = 0xC3; // ret: the hook does the handler's work before it
    resume_ = memory_ + 0x200;
    std::memcpy(memory_ + 0x300, kUd2, sizeof kUd2);

    Table()[0] = nullptr;
    saved_table_pointer_ = InterruptTablePointer;
    InterruptTablePointer = Table();

    test::RunOnDriverGdt(uc_, Gdt64());
    uc_hook hook;
    uint64_t handler = reinterpret_cast<uint64_t>(handler_);
    ASSERT_EQ(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnHandler), this,
                          handler, handler),
              UC_ERR_OK);
  }

  void TearDown() override {
    InterruptTablePointer = saved_table_pointer_;
    uc_close(uc_);
    std::free(memory_);
  }

  void Map(uint64_t address, uint64_t size, uint32_t perms) {
    test::MapHostPages(uc_, mapped_, address, size, perms);
  }

  uint64_t* Gdt64() { return reinterpret_cast<uint64_t*>(memory_ + test::kEmulatedPage); }
  EFI_CPU_INTERRUPT_HANDLER* Table() {
    return reinterpret_cast<EFI_CPU_INTERRUPT_HANDLER*>(memory_ + test::kEmulatedPage + 0x100);
  }
  uint64_t StackTop() {
    return reinterpret_cast<uint64_t>(memory_) + 3 * test::kEmulatedPage + kInterruptedRsp;
  }

  uint64_t Read(int reg) {
    uint64_t value = 0;
    uc_reg_read(uc_, reg, &value);
    return value;
  }
  void Write(int reg, uint64_t value) { ASSERT_EQ(uc_reg_write(uc_, reg, &value), UC_ERR_OK); }

  void Register(uint8_t vector) {
    Table()[vector] = reinterpret_cast<EFI_CPU_INTERRUPT_HANDLER>(handler_);
  }

  // What a compiled handler may do first: store its four register arguments in the 32 bytes of
  // home space its caller reserved above the return address.
  static void SpillArguments(uc_engine* uc, uint64_t rsp) {
    const int arguments[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t k = 0; k < 4; k++) {
      uint64_t value = 0;
      uc_reg_read(uc, arguments[k], &value);
      std::memcpy(reinterpret_cast<void*>(rsp + 8 + 8 * k), &value, sizeof value);
    }
  }

  static void OnHandler(uc_engine* uc, uint64_t, uint32_t, void* user) {
    auto* self = static_cast<EmulatedEntry*>(user);
    HandlerCall call;
    uc_reg_read(uc, UC_X86_REG_RCX, &call.vector);
    uc_reg_read(uc, UC_X86_REG_RDX, &call.context_address);
    uc_reg_read(uc, UC_X86_REG_RSP, &call.rsp);
    uc_reg_read(uc, UC_X86_REG_RFLAGS, &call.rflags);
    auto* context = reinterpret_cast<EFI_SYSTEM_CONTEXT_X64*>(call.context_address);
    std::memcpy(&call.context, context, sizeof call.context);
    if (self->spill_arguments_) {
      SpillArguments(uc, call.rsp);
      std::memcpy(&call.context_after_spill, context, sizeof call.context_after_spill);
    }
    if (self->edit_) {
      self->edit_(*context);
    }
    self->calls_.push_back(call);
  }

  // Pushes the frame the processor would (16-byte aligned first), with an error code when given,
  // sets the interrupted registers and runs from stub `vector` until the code reaches `until`.
  uc_err Interrupt(uint8_t vector, std::optional<uint64_t> error_code, uint64_t rip, uint64_t until,
                   uint64_t interrupted_rflags = 0x202) {
    uint64_t top = StackTop() - 0x800;
    std::memset(reinterpret_cast<void*>(top - 0x800), 0, 0x800);
    uint64_t frame[6] = {};
    size_t n = 0;
    if (error_code) {
      frame[n++] = *error_code;
    }
    frame[n++] = rip;
    frame[n++] = test::kEmulatedCode64;
    frame[n++] = interrupted_rflags;
    frame[n++] = StackTop();
    frame[n++] = kData;
    uint64_t rsp = top - 8 * n;
    std::memcpy(reinterpret_cast<void*>(rsp), frame, 8 * n);
    for (const auto& [reg, value] : kRegisters) {
      Write(reg, value);
    }
    Write(UC_X86_REG_RSP, rsp);
    Write(UC_X86_REG_RFLAGS, interrupted_rflags & ~0x200ull); // the gate clears only IF
    uint64_t stub = reinterpret_cast<uint64_t>(InterruptEntryStubs) + 8 * vector;
    return uc_emu_start(uc_, stub, until, 0, 100000);
  }

  uc_engine* uc_ = nullptr;
  uint8_t* memory_ = nullptr;
  uint8_t* handler_ = nullptr;
  uint8_t* resume_ = nullptr;
  std::set<uint64_t> mapped_;
  EFI_CPU_INTERRUPT_HANDLER* saved_table_pointer_ = nullptr;
  bool spill_arguments_ = false;
  std::function<void(EFI_SYSTEM_CONTEXT_X64&)> edit_;
  std::vector<HandlerCall> calls_;
};

TEST_F(EmulatedEntry, ErrorCodeAndNoErrorCodeGiveTheSameLayout) {
  Register(13);
  Register(6);
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(13, 0x1C, resume, resume), UC_ERR_OK);
  ASSERT_EQ(Interrupt(6, std::nullopt, resume, resume), UC_ERR_OK);
  ASSERT_EQ(calls_.size(), 2u);
  const HandlerCall& gp = calls_[0];
  const HandlerCall& ud = calls_[1];
  EXPECT_EQ(gp.vector, 13u);
  EXPECT_EQ(ud.vector, 6u);
  EXPECT_EQ(gp.context.ExceptionData, 0x1Cu);
  EXPECT_EQ(ud.context.ExceptionData, 0u);
  // The same place on the stack, and every field but ExceptionData the same.
  EXPECT_EQ(gp.context_address, ud.context_address);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&gp.context) + 8,
                        reinterpret_cast<const uint8_t*>(&ud.context) + 8,
                        sizeof(EFI_SYSTEM_CONTEXT_X64) - 8),
            0);
  for (const HandlerCall& call : calls_) {
    const EFI_SYSTEM_CONTEXT_X64& c = call.context;
    EXPECT_EQ(c.Rip, resume);
    EXPECT_EQ(c.Cs, test::kEmulatedCode64);
    EXPECT_EQ(c.Ss, kData);
    EXPECT_EQ(c.Rsp, StackTop());
    EXPECT_EQ(c.Rflags, 0x202u);
    EXPECT_EQ(c.Ds, kData);
    EXPECT_EQ(c.Cr1, 0u);
    EXPECT_EQ(c.Rax, 0x1010101010101010u);
    EXPECT_EQ(c.Rcx, 0x3030303030303030u); // the interrupted RCX, not the vector
    EXPECT_EQ(c.Rbp, 0x7070707070707070u);
    EXPECT_EQ(c.R8, 0x8080808080808080u);
    EXPECT_EQ(c.R15, 0xF0F0F0F0F0F0F0F0u);
    EXPECT_EQ(c.Rdi, 0x6060606060606060u);
    uint16_t gdt_limit;
    std::memcpy(&gdt_limit, c.Gdtr, 2);
    EXPECT_EQ(gdt_limit, 0x47);
    EXPECT_EQ((call.context_address + 8) % 16, 0u) << "FxSaveState 16-byte aligned";
    EXPECT_EQ(call.rsp % 16, 8u) << "the handler is called with an aligned stack";
  }
  EXPECT_EQ(Read(UC_X86_REG_RSP), StackTop());
  EXPECT_EQ(Read(UC_X86_REG_RAX), 0x1010101010101010u);
  EXPECT_EQ(Read(UC_X86_REG_RCX), 0x3030303030303030u);
}

TEST_F(EmulatedEntry, ErrorCodeMaskIsNotConsultedAboveVector31) {
  Register(0x80);
  Register(0x2D); // bit 13 of the mask would say "error code" if it were consulted for 45
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  for (uint8_t vector : {uint8_t(0x80), uint8_t(0x2D)}) {
    ASSERT_EQ(Interrupt(vector, std::nullopt, resume, resume), UC_ERR_OK) << int(vector);
    EXPECT_EQ(calls_.back().vector, vector);
    EXPECT_EQ(calls_.back().context.ExceptionData, 0u);
    EXPECT_EQ(calls_.back().context.Rip, resume);
    EXPECT_EQ(Read(UC_X86_REG_RSP), StackTop()) << "returned through the right frame";
  }
}

TEST_F(EmulatedEntry, HandlerThatSkipsTheInstructionResumesAfterIt) {
  Register(6);
  uint64_t ud2 = reinterpret_cast<uint64_t>(memory_ + 0x300);
  edit_ = [](EFI_SYSTEM_CONTEXT_X64& c) { c.Rip += sizeof kUd2; };
  ASSERT_EQ(Interrupt(6, std::nullopt, ud2, ud2 + sizeof kUd2), UC_ERR_OK);
  EXPECT_EQ(Read(UC_X86_REG_RIP), ud2 + sizeof kUd2);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(EmulatedEntry, NewRspIsUsedAndNewRbpIsNot) {
  Register(14);
  uint64_t new_rsp = StackTop() - 0x80;
  edit_ = [&](EFI_SYSTEM_CONTEXT_X64& c) {
    c.Rsp = new_rsp;
    c.Rbp = 0xBAD0BAD0;
    c.Rbx = 0x1234; // restored like every general register
  };
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(14, 0x2, resume, resume), UC_ERR_OK);
  EXPECT_EQ(Read(UC_X86_REG_RSP), new_rsp);
  EXPECT_EQ(Read(UC_X86_REG_RBP), 0x7070707070707070u);
  EXPECT_EQ(Read(UC_X86_REG_RBX), 0x1234u);
}

TEST_F(EmulatedEntry, DsAndEsAreReloadedFsAndGsAreNot) {
  Register(3);
  edit_ = [](EFI_SYSTEM_CONTEXT_X64& c) {
    c.Ds = kOtherData;
    c.Es = kOtherData;
    c.Fs = kOtherData;
    c.Gs = kOtherData;
  };
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(3, std::nullopt, resume, resume), UC_ERR_OK);
  EXPECT_EQ(Read(UC_X86_REG_DS), kOtherData);
  EXPECT_EQ(Read(UC_X86_REG_ES), kOtherData);
  EXPECT_EQ(Read(UC_X86_REG_FS), kData);
  EXPECT_EQ(Read(UC_X86_REG_GS), kData);
}

TEST_F(EmulatedEntry, Dr7ComesBackFromTheContextDr6IsClearedCr4GainsDeAndOsfxsr) {
  Register(1);
  Write(UC_X86_REG_DR6, 0xFFFF0FF1);
  Write(UC_X86_REG_DR7, 0x400);
  uint64_t cr4_before = Read(UC_X86_REG_CR4);
  edit_ = [](EFI_SYSTEM_CONTEXT_X64& c) {
    c.Dr7 = 0x700;
    c.Dr6 = 0x4FF0; // no effect
  };
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(1, std::nullopt, resume, resume), UC_ERR_OK);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].context.Dr6 & 0xF, 0x1u);
  EXPECT_EQ(calls_[0].context.Dr7, 0x400u);
  EXPECT_EQ(calls_[0].context.Cr4, cr4_before | 0x208);
  EXPECT_EQ(Read(UC_X86_REG_DR7), 0x700u);
  EXPECT_EQ(Read(UC_X86_REG_DR6) & 0xF, 0u);
  EXPECT_EQ(Read(UC_X86_REG_CR4) & 0x208, 0x208u);
}

TEST_F(EmulatedEntry, VectorWithoutHandlerReturnsWithTheStateUnchanged) {
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(0x41, std::nullopt, resume, resume), UC_ERR_OK);
  EXPECT_TRUE(calls_.empty());
  for (const auto& [reg, value] : kRegisters) {
    EXPECT_EQ(Read(reg), value) << "register " << reg;
  }
  EXPECT_EQ(Read(UC_X86_REG_RSP), StackTop());
  EXPECT_EQ(Read(UC_X86_REG_RFLAGS) & 0x200, 0x200u); // IF back from the frame
}

TEST_F(EmulatedEntry, HandlerRunsWithTheDirectionFlagClearAndTheInterruptedCodeGetsItsOwnBack) {
  constexpr uint64_t kDirection = 1ull << 10;
  Register(0x50);
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(0x50, std::nullopt, resume, resume, 0x202 | kDirection), UC_ERR_OK);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].rflags & kDirection, 0u);
  EXPECT_EQ(calls_[0].context.Rflags & kDirection, kDirection);
  EXPECT_EQ(Read(UC_X86_REG_RFLAGS) & kDirection, kDirection);
}

// The firmware calling convention lets a handler write the 32 bytes above its return address. The
// entry reserves them apart from the context, so the spill leaves the context and the interrupted
// x87 state alone.
TEST_F(EmulatedEntry, HandlerThatSpillsItsArgumentsIntoItsHomeSpaceChangesNothingElse) {
  Register(13);
  spill_arguments_ = true;
  constexpr uint64_t kControlWord = 0x27F; // the reset value 0x37F with the precision bits changed
  Write(UC_X86_REG_FPCW, kControlWord);
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(13, 0x1C, resume, resume), UC_ERR_OK);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(std::memcmp(&calls_[0].context_after_spill, &calls_[0].context,
                        sizeof(EFI_SYSTEM_CONTEXT_X64)),
            0)
      << "the home space overlaps the context";
  EXPECT_EQ(calls_[0].context_after_spill.ExceptionData, 0x1Cu);
  for (const auto& [reg, value] : kRegisters) {
    EXPECT_EQ(Read(reg), value) << "register " << reg;
  }
  EXPECT_EQ(Read(UC_X86_REG_FPCW), kControlWord);
  EXPECT_EQ(Read(UC_X86_REG_RSP), StackTop());
}

// Collects the values the entry moves into CR8 (MOV CR8, RAX) in the vector at `user`: the
// emulator keeps no task priority without a local APIC, so CR8 reads 0 whatever was written.
void OnEntryInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  constexpr uint8_t kMovCr8Rax[] = {0x44, 0x0F, 0x22, 0xC0};
  if (size == sizeof kMovCr8Rax &&
      std::memcmp(reinterpret_cast<const void*>(address), kMovCr8Rax, size) == 0) {
    uint64_t rax = 0;
    uc_reg_read(uc, UC_X86_REG_RAX, &rax);
    static_cast<std::vector<uint64_t>*>(user)->push_back(rax);
  }
}

// Every register the entry restores from the context takes the value the handler left there. CR0,
// CR2 and CR3 are read back as the code sees them, through the context of the next interrupt,
// which the entry fills with MOV from each; CR8 is the value the entry moved into it.
TEST_F(EmulatedEntry, ChangesTheHandlerMakesToRestoredRegistersComeBack) {
  constexpr int kNextContext = -1, kMovedIntoCr8 = -2;
  struct Change {
    const char* name;
    int reg; // a general register, or where a control register is read back
    UINT64 EFI_SYSTEM_CONTEXT_X64::*field;
    uint64_t value;
  };
  std::vector<uint64_t> cr8_writes;
  uc_hook hook;
  ASSERT_EQ(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnEntryInstruction),
                        &cr8_writes, reinterpret_cast<uint64_t>(InterruptEntryStubs),
                        reinterpret_cast<uint64_t>(InterruptEntryCodeEnd) - 1),
            UC_ERR_OK);
  const uint64_t cr0 = Read(UC_X86_REG_CR0) ^ (1ull << 18); // alignment mask
  const Change changes[] = {
      {"CR0", kNextContext, &EFI_SYSTEM_CONTEXT_X64::Cr0, cr0},
      {"CR2", kNextContext, &EFI_SYSTEM_CONTEXT_X64::Cr2, 0xFFFF800000123456},
      {"CR3", kNextContext, &EFI_SYSTEM_CONTEXT_X64::Cr3, Read(UC_X86_REG_CR3) + 0x5000},
      {"CR8", kMovedIntoCr8, &EFI_SYSTEM_CONTEXT_X64::Cr8, 0x9},
      {"RAX", UC_X86_REG_RAX, &EFI_SYSTEM_CONTEXT_X64::Rax, 0x0101},
      {"RBX", UC_X86_REG_RBX, &EFI_SYSTEM_CONTEXT_X64::Rbx, 0x0202},
      {"RCX", UC_X86_REG_RCX, &EFI_SYSTEM_CONTEXT_X64::Rcx, 0x0303},
      {"RDX", UC_X86_REG_RDX, &EFI_SYSTEM_CONTEXT_X64::Rdx, 0x0404},
      {"RSI", UC_X86_REG_RSI, &EFI_SYSTEM_CONTEXT_X64::Rsi, 0x0505},
      {"RDI", UC_X86_REG_RDI, &EFI_SYSTEM_CONTEXT_X64::Rdi, 0x0606},
      {"R8", UC_X86_REG_R8, &EFI_SYSTEM_CONTEXT_X64::R8, 0x0808},
      {"R9", UC_X86_REG_R9, &EFI_SYSTEM_CONTEXT_X64::R9, 0x0909},
      {"R10", UC_X86_REG_R10, &EFI_SYSTEM_CONTEXT_X64::R10, 0x1010},
      {"R11", UC_X86_REG_R11, &EFI_SYSTEM_CONTEXT_X64::R11, 0x1111},
      {"R12", UC_X86_REG_R12, &EFI_SYSTEM_CONTEXT_X64::R12, 0x1212},
      {"R13", UC_X86_REG_R13, &EFI_SYSTEM_CONTEXT_X64::R13, 0x1313},
      {"R14", UC_X86_REG_R14, &EFI_SYSTEM_CONTEXT_X64::R14, 0x1414},
      {"R15", UC_X86_REG_R15, &EFI_SYSTEM_CONTEXT_X64::R15, 0x1515},
  };
  Register(0x40);
  edit_ = [&](EFI_SYSTEM_CONTEXT_X64& c) {
    for (const Change& change : changes) {
      ASSERT_NE(c.*change.field, change.value) << change.name << " would not show a change";
      c.*change.field = change.value;
    }
  };
  uint64_t resume = reinterpret_cast<uint64_t>(resume_);
  ASSERT_EQ(Interrupt(0x40, std::nullopt, resume, resume), UC_ERR_OK);
  ASSERT_FALSE(cr8_writes.empty()) << "the entry never wrote CR8";
  const uint64_t moved_into_cr8 = cr8_writes.back();
  std::map<int, uint64_t> general;
  for (const Change& change : changes) {
    if (change.reg >= 0) {
      general[change.reg] = Read(change.reg);
    }
  }
  edit_ = nullptr;
  ASSERT_EQ(Interrupt(0x40, std::nullopt, resume, resume), UC_ERR_OK);
  ASSERT_EQ(calls_.size(), 2u);
  for (const Change& change : changes) {
    uint64_t now = change.reg >= 0              ? general[change.reg]
                   : change.reg == kNextContext ? calls_[1].context.*change.field
                                                : moved_into_cr8;
    EXPECT_EQ(now, change.value) << change.name;
  }
}

} // namespace
