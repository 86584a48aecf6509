// The processor's own checks on the way into protected and long mode: which control-register and
// EFER writes fault, when long mode becomes active, and the mode a far jump lands in.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/machine/control_registers.h"
#include "sim/machine/mode_switch.h"

namespace sim {
namespace {

// A processor outside a powered-on machine, in the given state.
struct InState : Processor {
  // The registers are set directly, not through the functions under test, because some states
  // cannot be reached by one write: WriteEfer ignores a written LMA bit, yet several cases start
  // with LMA set.
  InState(uint64_t cr0_before, uint64_t cr4_before, uint64_t efer) : Processor(1, {}) {
    cr0 = cr0_before;
    cr4 = cr4_before;
    SetMsr(kEferMsr, efer);
  }
};

struct Cr0Case {
  const char* name;
  uint64_t cr0, cr4, efer; // before
  uint64_t value;          // written
  // Otherwise a piece of the expected fault text, so the rest of the message may change freely.
  const char* fault;       // empty: the write takes effect
  uint64_t efer_after;
};

class Cr0Write : public testing::TestWithParam<Cr0Case> {};

TEST_P(Cr0Write, FaultsOrTakesEffectWithLongModeActivation) {
  const Cr0Case& c = GetParam();
  InState cpu(c.cr0, c.cr4, c.efer);
  std::string fault = MoveToCr0(cpu, c.value);
  if (*c.fault != '\0') {
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
    EXPECT_EQ(cpu.cr0, c.cr0) << "a faulting write changes nothing";
    // register_writes records accepted writes only: none after a fault, exactly one after a
    // success.
    EXPECT_TRUE(cpu.register_writes.empty());
  } else {
    EXPECT_EQ(fault, "");
    EXPECT_EQ(cpu.cr0, c.value);
    ASSERT_EQ(cpu.register_writes.size(), 1u);
  }
  // Checked on both paths, since a faulting write must leave EFER alone and an accepted one may
  // switch LMA.
  EXPECT_EQ(cpu.Msr(kEferMsr), c.efer_after);
}

// LMA (0x400) follows paging while LME (0x100) is set: turning PG on with CR4.PAE (0x20) set takes
// EFER from 0x100 to 0x500, and turning it off takes 0x500 back to 0x100. CR4 0x600 lacks PAE, so
// the same step faults there. PG is bit 31, CD bit 30, NW bit 29 and PE bit 0; UpperBits sets bit
// 32.
INSTANTIATE_TEST_SUITE_P(
    Writes, Cr0Write,
    testing::Values(
        Cr0Case{"ProtectionFromInit", 0x60000010, 0, 0, 0x60000013, "", 0},
        Cr0Case{"PagingWithoutLongMode", 0x11, 0x20, 0, 0x80000011, "", 0},
        Cr0Case{"PagingActivatesLongMode", 0x60000013, 0x620, 0x100, 0xE0000013, "", 0x500},
        Cr0Case{"PagingWithoutProtection", 0x10, 0x20, 0, 0x80000010, "PG without CR0.PE", 0},
        Cr0Case{"NotWriteThroughWithoutCacheDisable", 0x11, 0, 0, 0x20000011, "NW without CR0.CD",
                0},
        Cr0Case{"LongModeWithoutPae", 0x13, 0x600, 0x100, 0x80000013, "CR4.PAE clear", 0x100},
        Cr0Case{"UpperBits", 0x11, 0, 0, 0x100000011ull, "reserved bits", 0},
        Cr0Case{"PagingOffEndsLongMode", 0x80000013, 0x620, 0x500, 0x13, "", 0x100}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x600 drops PAE from 0x620 and is refused; 0x6E0 keeps it and only adds bits 6 and 7. With
// paging and long mode off, PAE may be cleared.
TEST(Cr4Write, ClearingPaeInLongModeFaults) {
  InState cpu(0x80000013, 0x620, 0x500);
  EXPECT_NE(MoveToCr4(cpu, 0x600), "");
  EXPECT_EQ(cpu.cr4, 0x620u);
  EXPECT_EQ(MoveToCr4(cpu, 0x6E0), "");
  EXPECT_EQ(cpu.cr4, 0x6E0u);
  InState off(0x11, 0x20, 0);
  EXPECT_EQ(MoveToCr4(off, 0), "");
  EXPECT_EQ(off.cr4, 0u);
}

TEST(EferWrite, LongModeEnableChangesOnlyWithPagingOffAndActiveIsKept) {
  InState cpu(0x11, 0x20, 0);
  EXPECT_EQ(WriteEfer(cpu, 0x500), "");
  EXPECT_EQ(cpu.Msr(kEferMsr), 0x100u) << "the written LMA bit is ignored";
  InState paging(0x80000011, 0x20, 0);
  EXPECT_NE(WriteEfer(paging, 0x100), "");
  EXPECT_EQ(paging.Msr(kEferMsr), 0u);
  InState long_mode(0x80000011, 0x20, 0x500);
  // 0x900 is NXE and LME without LMA; the active bit is kept from the old value, so the result is
  // 0x900 plus 0x400, 0xD00.
  EXPECT_EQ(WriteEfer(long_mode, 0x900), "") << "NXE may change, LME stays";
  EXPECT_EQ(long_mode.Msr(kEferMsr), 0xD00u);
}

struct JumpCase {
  const char* name;
  uint64_t cr0, efer;
  uint64_t descriptor;
  CodeMode mode;
};

class FarJump : public testing::TestWithParam<JumpCase> {};

TEST_P(FarJump, LandsInTheModeTheDescriptorAndLongModeGive) {
  MachineConfig config;
  config.processors.resize(1);
  // The machine has to exist before the GDT is written, since the descriptor goes to simulated
  // physical memory through the same address the processor uses.
  Machine machine(config);
  Processor& cpu = machine.processor(0);
  const JumpCase& c = GetParam();
  // A GDT page in simulated physical memory, its entry 1 the descriptor of the case.
  constexpr uint64_t kGdt = 0x20000;
  std::memset(reinterpret_cast<void*>(kGdt), 0, 16);
  std::memcpy(reinterpret_cast<void*>(kGdt + 8), &c.descriptor, 8);
  // The limit is the offset of the last valid byte, so 15 covers two 8-byte entries. Selector 0x08
  // is entry 1; 0x10 would start at byte 16.
  cpu.gdtr = DescriptorRegister{15, kGdt};
  cpu.cr0 = c.cr0;
  cpu.SetMsr(kEferMsr, c.efer);
  EXPECT_EQ(ModeAfterFarJump(cpu, 0x08), c.mode) << CodeModeName(ModeAfterFarJump(cpu, 0x08));
  // With CR0.PE clear the jump does not consult the GDT, so even a selector past the limit stays
  // in real mode.
  EXPECT_EQ(ModeAfterFarJump(cpu, 0x10), c.cr0 & 1 ? CodeMode::kFault : CodeMode::kReal)
      << "past the GDT limit";
}

// The descriptors differ in few bits: bit 54 (D) gives 32-bit code, bit 53 (L) 64-bit code,
// neither 16-bit code. kData32 has the executable bit, 43, clear.
constexpr uint64_t kCode32 = 0x00CF9A000000FFFF;
constexpr uint64_t kCode64 = 0x00AF9A000000FFFF;
constexpr uint64_t kCode16 = 0x008F9A000000FFFF;
constexpr uint64_t kData32 = 0x00CF92000000FFFF;

// L counts only while LMA is set: with EFER 0x100 kCode64 is read by its clear D bit and gives
// 16-bit protected mode, with 0x500 it gives 64-bit mode. L and D together fault in long mode, as
// does a descriptor whose present bit, 47, is clear outside it.
INSTANTIATE_TEST_SUITE_P(
    Jumps, FarJump,
    testing::Values(
        JumpCase{"RealMode", 0x10, 0, kCode32, CodeMode::kReal},
        JumpCase{"Protected32", 0x11, 0, kCode32, CodeMode::kProtected32},
        JumpCase{"Protected16", 0x11, 0, kCode16, CodeMode::kProtected16},
        JumpCase{"LongBitOutsideLongMode", 0x80000011, 0x100, kCode64, CodeMode::kProtected16},
        JumpCase{"SixtyFourBit", 0x80000011, 0x500, kCode64, CodeMode::k64Bit},
        JumpCase{"Compatibility", 0x80000011, 0x500, kCode32, CodeMode::kCompatibility},
        JumpCase{"DataSegment", 0x11, 0, kData32, CodeMode::kFault},
        JumpCase{"NotPresent", 0x11, 0, kCode32 & ~(1ull << 47), CodeMode::kFault},
        JumpCase{"LongAndDefault32", 0x80000011, 0x500, kCode64 | (1ull << 54), CodeMode::kFault}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sim
