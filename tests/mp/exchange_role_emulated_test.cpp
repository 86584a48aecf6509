// The image's real ExchangeRole (the same NASM, assembled for this build) run as two processors in
// lock-step: two emulated 64-bit processors share the host's memory and are stepped one
// instruction each in turn, the second starting some steps after the first. Each must come back
// from the other's call with the other's general registers, flags, CR0, CR4, GDTR, IDTR and stack,
// and keep its own CR3 and segment registers.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

#include "driver/mp/exchange_role.h"
#include "sim/machine/machine.h"
#include "sim/machine/physical_memory.h"
#include "tests/support/host_mapped_emulator.h"

extern "C" {
extern const UINT8 EmulatedExchangeRole[];
extern const UINT8 EmulatedExchangeRoleEnd[];
}

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kStepBudget = 200000;
constexpr uint8_t kHlt = 0xF4;
constexpr uint64_t kCr0Paging = 1ull << 31;
constexpr uint64_t kEferLongMode = 0x500; // LME and LMA

const int kGeneralRegisters[] = {
    UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
    UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10,
    UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15,
};
const int kSegmentRegisters[] = {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS,
                                 UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS};

// XMM6 to XMM15 as two 64-bit halves each.
using SseRegisters = std::array<std::array<uint64_t, 2>, 10>;

// What one processor has when it calls ExchangeRole, and where its call returns to.
struct Side {
  std::array<uint64_t, 15> general;
  SseRegisters xmm;
  uint32_t mxcsr;
  uint16_t fpcw;
  uint64_t rflags, cr0, cr3, cr4;
  uint64_t gdt_base, idt_base;
  uint32_t gdt_limit, idt_limit;
  uint16_t data_selector;
  uint64_t rsp; // after the call pushed the return address
  uint64_t return_address;
};

struct Snapshot {
  std::array<uint64_t, 15> general;
  SseRegisters xmm;
  uint64_t mxcsr, fpcw;
  uint64_t rip, rsp, rflags, cr0, cr3, cr4;
  uc_x86_mmr gdtr, idtr;
  std::array<uint64_t, 6> segments;
};

class Processor {
public:
  Processor() {
    EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), UC_ERR_OK);
    EXPECT_EQ(uc_hook_add(uc_, &write_hook_, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(OnWrite),
                          this, 1, 0),
              UC_ERR_OK);
  }
  // Memory writes (stores, pushes, the lock exchanges) the processor has made.
  uint64_t writes() const { return writes_; }
  ~Processor() { uc_close(uc_); }

  void MapHost(uint64_t address, uint64_t size, uint32_t perms) {
    test::MapHostPages(uc_, mapped_, address, size, perms);
  }
  // A deadline of ~0 never passes; 0 has passed before the call.
  void Enter(const Side& side, uint64_t* gdt_copy, ExchangeInfo* own, ExchangeInfo* other,
             uint64_t deadline = ~0ull, uint64_t code = 0) {
    writes_ = 0;
    test::RunOnDriverGdt(uc_, gdt_copy);
    Set(UC_X86_REG_GDTR, uc_x86_mmr{0, side.gdt_base, side.gdt_limit, 0});
    Set(UC_X86_REG_IDTR, uc_x86_mmr{0, side.idt_base, side.idt_limit, 0});
    for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
      Set(reg, uint64_t{side.data_selector});
    }
    for (size_t k = 0; k < 15; ++k) {
      Set(kGeneralRegisters[k], side.general[k]);
    }
    Set(UC_X86_REG_RCX, reinterpret_cast<uint64_t>(own));
    Set(UC_X86_REG_RDX, reinterpret_cast<uint64_t>(other));
    Set(UC_X86_REG_R8, deadline);
    if ((side.cr0 & kCr0Paging) != 0) {
      uc_x86_msr efer{0xC0000080, kEferLongMode};
      EXPECT_EQ(uc_reg_write(uc_, UC_X86_REG_MSR, &efer), UC_ERR_OK);
    }
    Set(UC_X86_REG_CR4, side.cr4);
    Set(UC_X86_REG_CR3, side.cr3);
    Set(UC_X86_REG_CR0, side.cr0);
    for (size_t k = 0; k < side.xmm.size(); ++k) {
      std::array<uint64_t, 2> value = side.xmm[k];
      EXPECT_EQ(uc_reg_write(uc_, UC_X86_REG_XMM6 + int(k), value.data()), UC_ERR_OK);
    }
    Set(UC_X86_REG_MXCSR, uint64_t{side.mxcsr});
    Set(UC_X86_REG_FPCW, uint64_t{side.fpcw});
    Set(UC_X86_REG_RFLAGS, side.rflags);
    Set(UC_X86_REG_RSP, side.rsp);
    Set(UC_X86_REG_RIP, code != 0 ? code : reinterpret_cast<uint64_t>(EmulatedExchangeRole));
  }
  // One instruction; false once the processor stands at a return address or has failed.
  bool Step(const std::set<uint64_t>& stops) {
    uint64_t rip = Get(UC_X86_REG_RIP);
    if (stops.count(rip) != 0 || failed_) {
      return false;
    }
    uc_err err = uc_emu_start(uc_, rip, ~0ull, 0, 1);
    if (err != UC_ERR_OK) {
      ADD_FAILURE() << "emulation stopped at " << std::hex << rip << ": " << uc_strerror(err);
      failed_ = true;
    }
    return !failed_;
  }
  Snapshot Take() {
    Snapshot s{};
    for (size_t k = 0; k < 15; ++k) {
      s.general[k] = Get(kGeneralRegisters[k]);
    }
    s.rip = Get(UC_X86_REG_RIP);
    s.rsp = Get(UC_X86_REG_RSP);
    s.rflags = Get(UC_X86_REG_RFLAGS);
    s.cr0 = Get(UC_X86_REG_CR0);
    s.cr3 = Get(UC_X86_REG_CR3);
    s.cr4 = Get(UC_X86_REG_CR4);
    for (size_t k = 0; k < s.xmm.size(); ++k) {
      EXPECT_EQ(uc_reg_read(uc_, UC_X86_REG_XMM6 + int(k), s.xmm[k].data()), UC_ERR_OK);
    }
    s.mxcsr = Get(UC_X86_REG_MXCSR) & 0xFFFFFFFF;
    s.fpcw = Get(UC_X86_REG_FPCW) & 0xFFFF;
    EXPECT_EQ(uc_reg_read(uc_, UC_X86_REG_GDTR, &s.gdtr), UC_ERR_OK);
    EXPECT_EQ(uc_reg_read(uc_, UC_X86_REG_IDTR, &s.idtr), UC_ERR_OK);
    for (size_t k = 0; k < 6; ++k) {
      s.segments[k] = Get(kSegmentRegisters[k]);
    }
    return s;
  }

private:
  uint64_t Get(int reg) {
    uint64_t value = 0;
    EXPECT_EQ(uc_reg_read(uc_, reg, &value), UC_ERR_OK);
    return value;
  }
  void Set(int reg, uint64_t value) { EXPECT_EQ(uc_reg_write(uc_, reg, &value), UC_ERR_OK); }
  void Set(int reg, uc_x86_mmr value) { EXPECT_EQ(uc_reg_write(uc_, reg, &value), UC_ERR_OK); }

  static void OnWrite(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* user) {
    ++static_cast<Processor*>(user)->writes_;
  }

  uc_engine* uc_ = nullptr;
  uc_hook write_hook_{};
  uint64_t writes_ = 0;
  std::set<uint64_t> mapped_;
  bool failed_ = false;
};

// Memory shared by both processors: page 0 the two exchange blocks, page 1 the two GDT copies,
// pages 2-3 and 4-5 the two stacks, page 6 the return points (code no processor writes to, so
// that the emulator never has to drop what it translated there).
constexpr uint64_t kPages = 7;
class ExchangeRoleEmulated : public testing::TestWithParam<uint64_t> {
protected:
  void SetUp() override {
    memory_ = static_cast<uint8_t*>(std::aligned_alloc(kPage, kPages * kPage));
    for (Processor* cpu : {&a_, &b_}) {
      cpu->MapHost(reinterpret_cast<uint64_t>(memory_), kPages * kPage, UC_PROT_ALL);
      cpu->MapHost(reinterpret_cast<uint64_t>(EmulatedExchangeRole),
                   EmulatedExchangeRoleEnd - EmulatedExchangeRole, UC_PROT_READ | UC_PROT_EXEC);
    }
    PlaceSides();
  }
  void TearDown() override { std::free(memory_); }

  // The blocks, GDT copies, stacks and return points in memory_, and the two sides' contexts.
  void PlaceSides() {
    std::memset(memory_, 0, kPages * kPage);
    blocks_ = reinterpret_cast<ExchangeInfo*>(memory_);
    memory_[6 * kPage + 0x200] = kHlt;
    memory_[6 * kPage + 0x300] = kHlt;
    gdt_a_ = reinterpret_cast<uint64_t*>(memory_ + kPage);
    gdt_b_ = reinterpret_cast<uint64_t*>(memory_ + kPage + 0x400);
    side_a_ = MakeSide(0xA0, 0x11 | (1ull << 16), 0x1000, 0x620, gdt_a_, 0x30, 3 * kPage);
    side_b_ =
        MakeSide(0xB0, 0x11 | (1ull << 5) | (1ull << 18), 0x2000, 0x6A0, gdt_b_, 0x18, 5 * kPage);
    side_a_.rflags = 0x2 | 0x1 | 0x4;    // CF, PF
    side_b_.rflags = 0x2 | 0x40 | 0x800; // ZF, OF
    side_a_.return_address = reinterpret_cast<uint64_t>(memory_ + 6 * kPage + 0x200);
    side_b_.return_address = reinterpret_cast<uint64_t>(memory_ + 6 * kPage + 0x300);
    PushReturnAddress(side_a_);
    PushReturnAddress(side_b_);
  }

  Side MakeSide(uint64_t seed, uint64_t cr0, uint64_t cr3, uint64_t cr4, uint64_t* gdt,
                uint16_t data, uint64_t stack_top_offset) {
    Side side{};
    for (size_t k = 0; k < 15; ++k) {
      side.general[k] = (seed << 56) | (uint64_t(k) << 8) | seed;
    }
    side.cr0 = cr0;
    side.cr3 = cr3;
    side.cr4 = cr4;
    for (size_t k = 0; k < side.xmm.size(); ++k) {
      side.xmm[k] = {(seed << 48) | (k << 4) | 6, (seed << 40) | k};
    }
    // Control bits only (masks, rounding, flush-to-zero), different on each side.
    side.mxcsr = seed == 0xA0 ? 0x7F80 : 0x3F80;
    side.fpcw = seed == 0xA0 ? 0x037F : 0x027F;
    side.gdt_base = reinterpret_cast<uint64_t>(gdt);
    side.gdt_limit = 0x3FF;
    side.idt_base = seed << 16;
    side.idt_limit = uint32_t(seed * 16 - 1);
    side.data_selector = data;
    side.rsp = reinterpret_cast<uint64_t>(memory_ + stack_top_offset);
    return side;
  }
  static void PushReturnAddress(Side& side) {
    side.rsp -= 8;
    std::memcpy(reinterpret_cast<void*>(side.rsp), &side.return_address, 8);
  }

  // Steps A alone for `head_start` instructions, then both in turn until each stands at a return
  // point.
  void RunBoth(uint64_t head_start) {
    a_.Enter(side_a_, gdt_a_, &blocks_[0], &blocks_[1], ~0ull, code_);
    b_.Enter(side_b_, gdt_b_, &blocks_[1], &blocks_[0], ~0ull, code_);
    std::set<uint64_t> stops = {side_a_.return_address, side_b_.return_address};
    uint64_t steps = 0;
    for (; steps < head_start && a_.Step(stops); ++steps) {
    }
    bool a_running = true, b_running = true;
    for (; (a_running || b_running) && steps < kStepBudget; ++steps) {
      a_running = a_.Step(stops) && a_running;
      b_running = b_.Step(stops) && b_running;
    }
    ASSERT_LT(steps, kStepBudget) << "the two processors never finished the exchange";
  }

  // Both in turn, except that `held` stops right after its `store`-th memory write while the
  // other runs alone for kHoldSteps instructions (as far as it can get: past the exchange, or
  // spinning for the held one), as an interrupt, an SMI or a slow core could hold it on hardware.
  // False when the held side never made that many writes.
  bool RunHoldingAfterStore(bool hold_a, uint64_t store, Snapshot* entry_a, Snapshot* entry_b) {
    constexpr uint64_t kHoldSteps = 3000;
    a_.Enter(side_a_, gdt_a_, &blocks_[0], &blocks_[1]);
    b_.Enter(side_b_, gdt_b_, &blocks_[1], &blocks_[0]);
    *entry_a = a_.Take();
    *entry_b = b_.Take();
    Processor& held = hold_a ? a_ : b_;
    Processor& other = hold_a ? b_ : a_;
    ExchangeInfo* held_block = hold_a ? &blocks_[0] : &blocks_[1];
    ExchangeInfo* other_block = hold_a ? &blocks_[1] : &blocks_[0];
    std::set<uint64_t> stops = {side_a_.return_address, side_b_.return_address};
    bool held_running = true, other_running = true, hold_done = false;
    auto step = [&](Processor& cpu, bool& running, ExchangeInfo* own_block) {
      const bool was_running = running;
      running = cpu.Step(stops) && running;
      if (was_running && !running) {
        ReuseReturnedSidesBlock(own_block);
      }
      return running;
    };
    uint64_t steps = 0;
    for (; (held_running || other_running) && steps < kStepBudget; ++steps) {
      step(held, held_running, held_block);
      if (!hold_done && held.writes() >= store) {
        hold_done = true;
        for (uint64_t n = 0; n < kHoldSteps && step(other, other_running, other_block); ++n) {
        }
      }
      step(other, other_running, other_block);
    }
    EXPECT_LT(steps, kStepBudget) << "the two processors never finished the exchange";
    return hold_done;
  }

  // A side's call has returned, so its caller may publish into its block again (a following
  // exchange stores a new stack pointer and new tables there) at once: the other side must have
  // taken what it needed before that return. Lock and State stay, as the other may still be
  // reading that the exchange is complete.
  static void ReuseReturnedSidesBlock(ExchangeInfo* block) {
    block->StackPointer = 0xDEAD0000DEAD0000ull;
    std::memset(block->Gdtr, 0xEE, sizeof block->Gdtr);
    std::memset(block->Idtr, 0xEE, sizeof block->Idtr);
  }

  // Each side returned from the other's call with the other's context; the general registers
  // are the other's as it called, the block pointers included.
  void ExpectBothExchanged(const Snapshot& entry_a, const Snapshot& entry_b) {
    const Snapshot got_a = a_.Take(), got_b = b_.Take();
    ExpectReturnedAs(got_a, side_a_, side_b_, entry_a);
    ExpectReturnedAs(got_b, side_b_, side_a_, entry_b);
    EXPECT_EQ(got_a.general, entry_b.general);
    EXPECT_EQ(got_b.general, entry_a.general);
  }

  // A processor that entered with `own` returned from the call `other` made.
  static void ExpectReturnedAs(const Snapshot& got, const Side& own, const Side& other,
                               const Snapshot& own_entry) {
    EXPECT_EQ(got.rip, other.return_address);
    EXPECT_EQ(got.rsp, other.rsp + 8) << "returned on the other's stack";
    EXPECT_EQ(got.rflags & 0xFFF, other.rflags);
    EXPECT_EQ(got.cr0, other.cr0);
    EXPECT_EQ(got.cr4, other.cr4);
    EXPECT_EQ(got.gdtr.base, other.gdt_base);
    EXPECT_EQ(got.gdtr.limit, other.gdt_limit);
    EXPECT_EQ(got.idtr.base, other.idt_base);
    EXPECT_EQ(got.idtr.limit, other.idt_limit);
    EXPECT_EQ(got.xmm, other.xmm) << "XMM6-XMM15 are the other's";
    EXPECT_EQ(got.mxcsr, other.mxcsr);
    EXPECT_EQ(got.fpcw, other.fpcw);
    EXPECT_EQ(got.cr3, own.cr3) << "CR3 is not exchanged";
    EXPECT_EQ(got.segments, own_entry.segments) << "segment registers are not exchanged";
  }

  uint8_t* memory_ = nullptr;
  uint64_t code_ = 0; // where the routine runs from (0: where it was assembled)
  ExchangeInfo* blocks_ = nullptr;
  uint64_t *gdt_a_ = nullptr, *gdt_b_ = nullptr;
  Side side_a_{}, side_b_{};
  Processor a_, b_;
};

TEST_P(ExchangeRoleEmulated, EachReturnsFromTheOthersCallWithTheOthersContext) {
  a_.Enter(side_a_, gdt_a_, &blocks_[0], &blocks_[1]);
  b_.Enter(side_b_, gdt_b_, &blocks_[1], &blocks_[0]);
  const Snapshot entry_a = a_.Take(), entry_b = b_.Take();
  ASSERT_NE(entry_a.segments, entry_b.segments);
  // The engines hold what each side set, so that a state not exchanged shows.
  ASSERT_EQ(entry_a.xmm, side_a_.xmm);
  ASSERT_EQ(entry_b.mxcsr, side_b_.mxcsr);
  ASSERT_EQ(entry_a.fpcw, side_a_.fpcw);
  ASSERT_NE(entry_a.mxcsr, entry_b.mxcsr);
  RunBoth(GetParam());
  ExpectBothExchanged(entry_a, entry_b);
}

TEST_P(ExchangeRoleEmulated, BlocksEndLoadedAndFreeWithEachSidesStoredContext) {
  RunBoth(GetParam());
  for (int k = 0; k < 2; ++k) {
    const Side& side = k == 0 ? side_a_ : side_b_;
    EXPECT_EQ(blocks_[k].Lock, 0);
    EXPECT_EQ(blocks_[k].State, ExchangeOtherLoaded);
    // Fifteen registers, CR0, CR4 and the flags below the return address, then XMM6-XMM15, the
    // MXCSR and the x87 control word in 176 bytes.
    const uint64_t stack_pointer = blocks_[k].StackPointer;
    EXPECT_EQ(stack_pointer, side.rsp - 18 * 8 - 176);
    DescriptorRegister gdtr, idtr;
    std::memcpy(&gdtr, blocks_[k].Gdtr, sizeof gdtr);
    std::memcpy(&idtr, blocks_[k].Idtr, sizeof idtr);
    const uint64_t gdt_base = gdtr.Base, idt_base = idtr.Base;
    const uint32_t idt_limit = idtr.Limit;
    EXPECT_EQ(gdt_base, side.gdt_base);
    EXPECT_EQ(idt_base, side.idt_base);
    EXPECT_EQ(idt_limit, side.idt_limit);
  }
}

// A processor that stands at its own return point as it entered, its context untouched.
void ExpectReturnedAsItCame(const Snapshot& got, const Snapshot& entry, uint64_t return_address) {
  EXPECT_EQ(got.rip, return_address);
  EXPECT_EQ(got.rsp, entry.rsp + 8) << "returned on its own stack";
  EXPECT_EQ(got.general, entry.general);
  EXPECT_EQ(got.xmm, entry.xmm);
  EXPECT_EQ(got.mxcsr, entry.mxcsr);
  EXPECT_EQ(got.fpcw, entry.fpcw);
  EXPECT_EQ(got.cr0, entry.cr0);
  EXPECT_EQ(got.cr4, entry.cr4);
  EXPECT_EQ(got.gdtr.base, entry.gdtr.base);
  EXPECT_EQ(got.idtr.base, entry.idtr.base);
}

// Either side held after each of its stores in turn, the other running on meanwhile: whatever the
// order in which the two see each other's stores, each returns from the other's call with the
// other's context (a stack pointer published after the state that announces it, for one, would
// be loaded stale by the side that runs on), and neither returns before the other has taken the
// stack pointer and tables it published, which its caller may then overwrite.
TEST_F(ExchangeRoleEmulated, EitherSideHeldAfterAnyOfItsStores) {
  for (bool hold_a : {true, false}) {
    for (uint64_t store = 1;; ++store) {
      SCOPED_TRACE(std::string(hold_a ? "A" : "B") + " held after store " + std::to_string(store));
      blocks_[0] = blocks_[1] = ExchangeInfo{};
      Snapshot entry_a, entry_b;
      const bool held = RunHoldingAfterStore(hold_a, store, &entry_a, &entry_b);
      ExpectBothExchanged(entry_a, entry_b);
      if (!held || HasFailure()) {
        break;
      }
    }
  }
}

using ExchangeRoleDeadline = ExchangeRoleEmulated;

// A side whose deadline has passed before the other came withdraws its offer and returns from its
// own call; the other side, coming late, finds the offer withdrawn and does the same.
TEST_F(ExchangeRoleDeadline, ALateSideFindsTheOfferWithdrawnAndBothKeepTheirOwn) {
  a_.Enter(side_a_, gdt_a_, &blocks_[0], &blocks_[1], 0);
  const Snapshot entry_a = a_.Take();
  std::set<uint64_t> stops = {side_a_.return_address, side_b_.return_address};
  uint64_t steps = 0;
  for (; a_.Step(stops) && steps < kStepBudget; ++steps) {
  }
  ASSERT_LT(steps, kStepBudget) << "the side with the deadline never gave up";
  ExpectReturnedAsItCame(a_.Take(), entry_a, side_a_.return_address);
  EXPECT_EQ(blocks_[0].State, ExchangeWithdrawn);
  EXPECT_EQ(blocks_[0].Lock, 0);

  b_.Enter(side_b_, gdt_b_, &blocks_[1], &blocks_[0]);
  const Snapshot entry_b = b_.Take();
  for (steps = 0; b_.Step(stops) && steps < kStepBudget; ++steps) {
  }
  ASSERT_LT(steps, kStepBudget) << "the late side waited for a withdrawn offer";
  ExpectReturnedAsItCame(b_.Take(), entry_b, side_b_.return_address);
  EXPECT_EQ(blocks_[1].Lock, 0);
}

// A side that stored its context before the other's deadline check is taken: the exchange goes
// on although the deadline has passed.
TEST_F(ExchangeRoleDeadline, TheOtherStoredInTimeAndTheExchangeGoesOn) {
  a_.Enter(side_a_, gdt_a_, &blocks_[0], &blocks_[1], 0);
  b_.Enter(side_b_, gdt_b_, &blocks_[1], &blocks_[0]);
  const Snapshot entry_a = a_.Take(), entry_b = b_.Take();
  std::set<uint64_t> stops = {side_a_.return_address, side_b_.return_address};
  // B alone until it has stored its context and spins for A's.
  for (uint64_t steps = 0; steps < 400 && b_.Step(stops); ++steps) {
  }
  ASSERT_EQ(blocks_[1].State, ExchangeContextStored);
  bool a_running = true, b_running = true;
  uint64_t steps = 0;
  for (; (a_running || b_running) && steps < kStepBudget; ++steps) {
    a_running = a_.Step(stops) && a_running;
    b_running = b_.Step(stops) && b_running;
  }
  ASSERT_LT(steps, kStepBudget);
  ExpectReturnedAs(a_.Take(), side_a_, side_b_, entry_a);
  ExpectReturnedAs(b_.Take(), side_b_, side_a_, entry_b);
}

// The same exchange with paging on and the control registers of long mode as the driver runs
// with them: CR0 with PG, WP and NE, CR4 with PAE and the SSE bits (PGE on one side), EFER with LME
// and LMA, and each side's CR3 naming its own identity-mapped tables. The emulated processor's
// physical addresses end at 40 bits, so everything it touches (a copy of the routine, which is
// position-independent, the tables, the blocks, stacks and GDT copies) lies in one region of the
// simulator's low host range.
class ExchangeRolePaged : public ExchangeRoleEmulated {
protected:
  static constexpr uint64_t kRegion = 0x40000000;
  static constexpr size_t kRegionPages = 96; // code, tables, then the shared memory

  void SetUp() override {
    sim::PowerOnPhysicalMemory(); // the simulator's low host range, zeroed; no machine uses it now
    ASSERT_TRUE(sim::Machine::IsMemory(kRegion, kRegionPages * kPage));
    region_ = reinterpret_cast<uint8_t*>(kRegion);
    const size_t code_size = EmulatedExchangeRoleEnd - EmulatedExchangeRole;
    std::memcpy(region_, EmulatedExchangeRole, code_size);
    code_ = kRegion;
    for (Processor* cpu : {&a_, &b_}) {
      cpu->MapHost(kRegion, kRegionPages * kPage, UC_PROT_ALL);
    }
    memory_ = region_ + (kRegionPages - kPages) * kPage;
    PlaceSides();
    for (Side* side : {&side_a_, &side_b_}) {
      const uint64_t pml4 = NewTable();
      for (uint64_t page = 0; page < kRegionPages; ++page) {
        MapIdentity(pml4, kRegion + page * kPage);
      }
      side->cr3 = pml4;
    }
    side_a_.cr0 = 0x80010033; // PG, WP, NE, ET, MP, PE
    side_b_.cr0 = 0x80050033; // and AM
    side_a_.cr4 = 0x620;      // PAE, OSFXSR, OSXMMEXCPT
    side_b_.cr4 = 0x6A0;      // and PGE
  }
  void TearDown() override { memory_ = nullptr; }

  uint64_t NewTable() {
    EXPECT_LT(tables_used_, kRegionPages - kPages - 1);
    return kRegion + kPage * (1 + tables_used_++);
  }
  // A present, writable 4 KiB identity mapping of the page at `address`.
  void MapIdentity(uint64_t pml4, uint64_t address) {
    uint64_t* table = reinterpret_cast<uint64_t*>(pml4);
    for (int level = 3; level >= 1; --level) {
      uint64_t& entry = table[(address >> (12 + 9 * level)) & 511];
      if ((entry & 1) == 0) {
        entry = NewTable() | 0x3;
      }
      table = reinterpret_cast<uint64_t*>(entry & ~0xFFFull);
    }
    table[(address >> 12) & 511] = (address & ~(kPage - 1)) | 0x3;
  }

  uint8_t* region_ = nullptr;
  size_t tables_used_ = 0;
};

TEST_P(ExchangeRolePaged, EachReturnsFromTheOthersCallWithPagingOn) {
  a_.Enter(side_a_, gdt_a_, &blocks_[0], &blocks_[1], ~0ull, code_);
  b_.Enter(side_b_, gdt_b_, &blocks_[1], &blocks_[0], ~0ull, code_);
  const Snapshot entry_a = a_.Take(), entry_b = b_.Take();
  ASSERT_EQ(entry_a.cr0, side_a_.cr0) << "the engine runs with paging on";
  ASSERT_EQ(entry_b.cr3, side_b_.cr3);
  RunBoth(GetParam());
  ExpectBothExchanged(entry_a, entry_b);
}

INSTANTIATE_TEST_SUITE_P(HeadStarts, ExchangeRolePaged, testing::Values(0, 7, 23, 400),
                         [](const auto& info) { return "AAhead" + std::to_string(info.param); });

// Side B enters at once, a few instructions late (inside A's pushes), or only once A spins.
INSTANTIATE_TEST_SUITE_P(HeadStarts, ExchangeRoleEmulated, testing::Values(0, 7, 23, 400),
                         [](const auto& info) { return "AAhead" + std::to_string(info.param); });

} // namespace
