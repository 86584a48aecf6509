// The image's own processor primitives (image_primitives.nasm, assembled once more with the prefix
// "Emulated" on every name) executed instruction by instruction on an emulated 64-bit processor:
// the cache brackets, CPUID, MSRs, the interrupt flag, selectors, descriptor registers, MMIO and
// ports. Every call also checks the registers that the firmware calling convention makes the
// callee preserve, and that the routine returns to its caller with the stack as it found it.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "driver/arch/descriptor_tables.h"
#include "tests/support/host_mapped_emulator.h"

extern "C" {
extern const uint8_t EmulatedReadMsr[], EmulatedWriteMsr[], EmulatedCpuidQuery[],
    EmulatedCpuidQueryEx[], EmulatedReadTsc[], EmulatedCacheWriteBackInvalidate[],
    EmulatedCacheInvalidate[], EmulatedCacheDisable[], EmulatedCacheEnable[],
    EmulatedCacheDisableSaveCr4[], EmulatedCacheRestoreCr4[], EmulatedSetCr4MachineCheckEnable[],
    EmulatedInterruptsOff[], EmulatedInterruptsOn[], EmulatedInterruptsEnabled[],
    EmulatedPauseCpu[], EmulatedStopProcessor[], EmulatedReadCodeSelector[],
    EmulatedLoadGdtRegister[], EmulatedLoadSegmentSelectors[], EmulatedLoadIdtRegister[],
    EmulatedStoreGdtRegister[], EmulatedMmioRead8[], EmulatedMmioRead16[], EmulatedMmioRead32[],
    EmulatedMmioWrite8[], EmulatedMmioWrite32[], EmulatedIoWrite8[], EmulatedIoWrite16[],
    EmulatedIoWrite32[];
}

namespace {

using Trace = std::vector<std::string>;

constexpr uint64_t kNw = 1ull << 29, kCd = 1ull << 30;
constexpr uint64_t kMce = 1ull << 6, kPge = 1ull << 7;
constexpr uint64_t kIf = 1ull << 9;
constexpr uint32_t kStarMsr = 0xC0000081; // a full 64-bit MSR the emulated processor keeps

// Registers the callee must preserve, each with a value of its own.
const std::pair<int, uint64_t> kCalleeSaved[] = {
    {UC_X86_REG_RBX, 0x2020202020202020}, {UC_X86_REG_RBP, 0x7070707070707070},
    {UC_X86_REG_RSI, 0x5050505050505050}, {UC_X86_REG_RDI, 0x6060606060606060},
    {UC_X86_REG_R12, 0xC0C0C0C0C0C0C0C0}, {UC_X86_REG_R13, 0xD0D0D0D0D0D0D0D0},
    {UC_X86_REG_R14, 0xE0E0E0E0E0E0E0E0}, {UC_X86_REG_R15, 0xF0F0F0F0F0F0F0F0},
};

const uint8_t* const kRoutines[] = {
    EmulatedReadMsr,           EmulatedWriteMsr,
    EmulatedCpuidQuery,        EmulatedCpuidQueryEx,
    EmulatedReadTsc,           EmulatedCacheWriteBackInvalidate,
    EmulatedCacheInvalidate,   EmulatedCacheDisable,
    EmulatedCacheEnable,       EmulatedCacheDisableSaveCr4,
    EmulatedCacheRestoreCr4,   EmulatedSetCr4MachineCheckEnable,
    EmulatedInterruptsOff,     EmulatedInterruptsOn,
    EmulatedInterruptsEnabled, EmulatedPauseCpu,
    EmulatedStopProcessor,     EmulatedReadCodeSelector,
    EmulatedLoadGdtRegister,   EmulatedLoadIdtRegister,
    EmulatedStoreGdtRegister,  EmulatedLoadSegmentSelectors,
    EmulatedMmioRead8,         EmulatedMmioRead16,
    EmulatedMmioRead32,        EmulatedMmioWrite8,
    EmulatedMmioWrite32,       EmulatedIoWrite8,
    EmulatedIoWrite16,         EmulatedIoWrite32,
};

struct PortWrite {
  uint32_t port, size, value;
  bool operator==(const PortWrite&) const = default;
};

class EmulatedPrimitives : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc_), UC_ERR_OK);
    // Page 0 the return point and data, page 1 the GDT copy, pages 2-3 the stack.
    memory_ =
        static_cast<uint8_t*>(std::aligned_alloc(test::kEmulatedPage, 4 * test::kEmulatedPage));
    std::memset(memory_, 0, 4 * test::kEmulatedPage);
    Map(Address(memory_), 4 * test::kEmulatedPage, UC_PROT_ALL);
    for (const uint8_t* routine : kRoutines) {
      Map(Address(routine), 64, UC_PROT_READ | UC_PROT_EXEC);
    }
    test::RunOnDriverGdt(uc_, reinterpret_cast<uint64_t*>(memory_ + test::kEmulatedPage));
    uc_hook hook;
    ASSERT_EQ(
        uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnInstruction), this, 1, 0),
        UC_ERR_OK);
    ASSERT_EQ(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&OnOut), this, 1, 0,
                          UC_X86_INS_OUT),
              UC_ERR_OK);
    cr0_ = Read(UC_X86_REG_CR0) & ~(kCd | kNw);
    cr4_ = Read(UC_X86_REG_CR4) & ~(kPge | kMce);
  }

  void TearDown() override {
    uc_close(uc_);
    std::free(memory_);
  }

  static uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

  void Map(uint64_t address, uint64_t size, uint32_t perms) {
    test::MapHostPages(uc_, mapped_, address, size, perms);
  }

  uint64_t Read(int reg) {
    uint64_t value = 0;
    uc_reg_read(uc_, reg, &value);
    return value;
  }
  void Write(int reg, uint64_t value) { ASSERT_EQ(uc_reg_write(uc_, reg, &value), UC_ERR_OK); }

  // The privileged instructions a routine executes, in order, with the control register each
  // MOV writes; and after CPUID or RDTSC, the registers they left.
  static void OnInstruction(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    auto* self = static_cast<EmulatedPrimitives*>(user);
    if (self->after_rdtsc_) {
      self->rdtsc_edx_eax_ =
          (self->Read(UC_X86_REG_RDX) << 32) | uint32_t(self->Read(UC_X86_REG_RAX));
      self->after_rdtsc_ = false;
    }
    const uint8_t* code = reinterpret_cast<const uint8_t*>(address);
    if (size < 2 || code[0] != 0x0F) {
      return;
    }
    switch (code[1]) {
    case 0x08:
      self->trace_.push_back("invd");
      break;
    case 0x09:
      self->trace_.push_back("wbinvd");
      break;
    case 0x22:
      self->trace_.push_back("mov cr" + std::to_string((code[2] >> 3) & 7));
      break;
    case 0x31:
      self->trace_.push_back("rdtsc");
      self->after_rdtsc_ = true;
      break;
    case 0xA2: {
      uint64_t eax = 0, ecx = 0;
      uc_reg_read(uc, UC_X86_REG_RAX, &eax);
      uc_reg_read(uc, UC_X86_REG_RCX, &ecx);
      self->trace_.push_back("cpuid " + std::to_string(uint32_t(eax)) + "." +
                             std::to_string(uint32_t(ecx)));
      break;
    }
    default:
      break;
    }
  }

  static void OnOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
    static_cast<EmulatedPrimitives*>(user)->ports_.push_back({port, uint32_t(size), value});
  }

  // Calls the routine with the given first three arguments and returns RAX. The callee-saved
  // registers and the stack pointer must come back as they were.
  uint64_t Call(const uint8_t* routine, uint64_t rcx = 0, uint64_t rdx = 0, uint64_t r8 = 0) {
    trace_.clear();
    for (const auto& [reg, value] : kCalleeSaved) {
      Write(reg, value);
    }
    Write(UC_X86_REG_RCX, rcx);
    Write(UC_X86_REG_RDX, rdx);
    Write(UC_X86_REG_R8, r8);
    Write(UC_X86_REG_RAX, 0xAAAAAAAAAAAAAAAA);
    uint64_t return_address = Address(memory_ + 0x10);
    uint64_t rsp = Address(memory_ + 4 * test::kEmulatedPage - 0x100);
    std::memcpy(reinterpret_cast<void*>(rsp), &return_address, 8);
    Write(UC_X86_REG_RSP, rsp);
    EXPECT_EQ(uc_emu_start(uc_, Address(routine), return_address, 0, 1000), UC_ERR_OK);
    EXPECT_EQ(Read(UC_X86_REG_RIP), return_address);
    EXPECT_EQ(Read(UC_X86_REG_RSP), rsp + 8);
    for (const auto& [reg, value] : kCalleeSaved) {
      EXPECT_EQ(Read(reg), value) << "callee-saved register " << reg;
    }
    return Read(UC_X86_REG_RAX);
  }

  uc_engine* uc_ = nullptr;
  uint8_t* memory_ = nullptr;
  std::set<uint64_t> mapped_;
  Trace trace_;
  std::vector<PortWrite> ports_;
  bool after_rdtsc_ = false;
  uint64_t rdtsc_edx_eax_ = 0;
  uint64_t cr0_ = 0, cr4_ = 0; // the emulator's own, caching and the tested CR4 bits clear
};

TEST_F(EmulatedPrimitives, CacheDisableActsOnlyWhenCdAndNwAreBothClear) {
  struct Case {
    uint64_t bits;
    Trace trace;
    uint64_t bits_after;
  };
  const Case cases[] = {
      {0, {"mov cr0", "wbinvd"}, kCd | kNw},
      {kCd, {}, kCd}, // CD already set, NW clear: no CR0 write and no WBINVD
      {kNw, {}, kNw},
      {kCd | kNw, {}, kCd | kNw},
  };
  for (const Case& c : cases) {
    Write(UC_X86_REG_CR0, cr0_ | c.bits);
    Call(EmulatedCacheDisable);
    EXPECT_EQ(trace_, c.trace) << std::hex << c.bits;
    EXPECT_EQ(Read(UC_X86_REG_CR0), cr0_ | c.bits_after) << std::hex << c.bits;
  }
}

TEST_F(EmulatedPrimitives, CacheEnableInvalidatesThenClearsCdAndNwInOneWrite) {
  for (uint64_t bits : {kCd | kNw, kCd, uint64_t(0)}) {
    Write(UC_X86_REG_CR0, cr0_ | bits);
    Call(EmulatedCacheEnable);
    EXPECT_EQ(trace_, (Trace{"invd", "mov cr0"})) << std::hex << bits;
    EXPECT_EQ(Read(UC_X86_REG_CR0), cr0_) << std::hex << bits;
  }
}

TEST_F(EmulatedPrimitives, DisableSaveCr4AndRestoreCr4BracketTheApMtrrLoad) {
  for (uint64_t cr4 : {cr4_ | kPge | kMce, cr4_ | kPge, cr4_}) {
    Write(UC_X86_REG_CR0, cr0_ | kNw);
    Write(UC_X86_REG_CR4, cr4);
    uint64_t cr3 = Read(UC_X86_REG_CR3);
    uint64_t saved = Call(EmulatedCacheDisableSaveCr4);
    EXPECT_EQ(saved, cr4) << std::hex << cr4;
    EXPECT_EQ(trace_, (Trace{"mov cr0", "wbinvd", "mov cr4", "mov cr3"}));
    EXPECT_EQ(Read(UC_X86_REG_CR0), cr0_ | kCd) << "CD set, NW cleared";
    EXPECT_EQ(Read(UC_X86_REG_CR4), cr4 & ~kPge);
    EXPECT_EQ(Read(UC_X86_REG_CR3), cr3);

    Call(EmulatedCacheRestoreCr4, saved);
    EXPECT_EQ(trace_, (Trace{"mov cr3", "mov cr0", "mov cr4"})) << "no INVD or WBINVD";
    EXPECT_EQ(Read(UC_X86_REG_CR0), cr0_);
    EXPECT_EQ(Read(UC_X86_REG_CR4), cr4) << "restored exactly, global pages included";
    EXPECT_EQ(Read(UC_X86_REG_CR3), cr3);
  }
}

TEST_F(EmulatedPrimitives, FlushesAndMachineCheckEnable) {
  Call(EmulatedCacheWriteBackInvalidate);
  EXPECT_EQ(trace_, Trace{"wbinvd"});
  Call(EmulatedCacheInvalidate);
  EXPECT_EQ(trace_, Trace{"invd"});
  Write(UC_X86_REG_CR4, cr4_);
  Call(EmulatedSetCr4MachineCheckEnable);
  EXPECT_EQ(trace_, Trace{"mov cr4"});
  EXPECT_EQ(Read(UC_X86_REG_CR4), cr4_ | kMce);
}

TEST_F(EmulatedPrimitives, CpuidQueryPassesTheLeafAsSubLeafAndStoresOnlyThroughAPointer) {
  uint32_t* result = reinterpret_cast<uint32_t*>(memory_ + 0x100);
  uint32_t* expected = reinterpret_cast<uint32_t*>(memory_ + 0x200);
  for (uint32_t leaf : {0u, 1u, 4u, 0x80000000u}) {
    std::memset(result, 0xEE, 16);
    // The upper half of the argument register is not part of the 32-bit leaf.
    Call(EmulatedCpuidQuery, 0xFFFFFFFF00000000ull | leaf, Address(result));
    EXPECT_EQ(trace_, Trace{"cpuid " + std::to_string(leaf) + "." + std::to_string(leaf)});
    Call(EmulatedCpuidQueryEx, leaf, leaf, Address(expected));
    EXPECT_EQ(std::memcmp(result, expected, 16), 0) << std::hex << leaf;
  }
  // A null pointer: CPUID runs, and nothing is stored (a store to address 0 would fault here).
  Call(EmulatedCpuidQuery, 1, 0);
  EXPECT_EQ(trace_, Trace{"cpuid 1.1"});

  Call(EmulatedCpuidQueryEx, 4, 1, Address(result));
  EXPECT_EQ(trace_, Trace{"cpuid 4.1"});
}

TEST_F(EmulatedPrimitives, MsrValueSplitsIntoEdxAndEax) {
  Call(EmulatedWriteMsr, 0xFFFFFFFF00000000ull | kStarMsr, 0x0011223344556677);
  uc_x86_msr msr{kStarMsr, 0};
  ASSERT_EQ(uc_reg_read(uc_, UC_X86_REG_MSR, &msr), UC_ERR_OK);
  EXPECT_EQ(msr.value, 0x0011223344556677u);

  msr.value = 0x8899AABBCCDDEEFF;
  ASSERT_EQ(uc_reg_write(uc_, UC_X86_REG_MSR, &msr), UC_ERR_OK);
  EXPECT_EQ(Call(EmulatedReadMsr, kStarMsr), 0x8899AABBCCDDEEFFu);
}

TEST_F(EmulatedPrimitives, ReadTscIsEdxColonEax) {
  uint64_t value = Call(EmulatedReadTsc);
  EXPECT_EQ(trace_, Trace{"rdtsc"});
  EXPECT_EQ(value, rdtsc_edx_eax_);
}

TEST_F(EmulatedPrimitives, InterruptFlagAndItsReading) {
  Write(UC_X86_REG_RFLAGS, 0x2);
  Call(EmulatedInterruptsOn);
  EXPECT_EQ(Read(UC_X86_REG_RFLAGS) & kIf, kIf);
  EXPECT_EQ(Call(EmulatedInterruptsEnabled), 1u);
  Call(EmulatedInterruptsOff);
  EXPECT_EQ(Read(UC_X86_REG_RFLAGS) & kIf, 0u);
  EXPECT_EQ(Call(EmulatedInterruptsEnabled), 0u);
  Call(EmulatedPauseCpu);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(EmulatedPrimitives, CodeSelectorIsZeroExtended) {
  EXPECT_EQ(Call(EmulatedReadCodeSelector), test::kEmulatedCode64);
}

TEST_F(EmulatedPrimitives, DescriptorRegistersTakeAndGiveTheTenByteImage) {
  const DescriptorRegister gdt{0x47, Address(memory_ + test::kEmulatedPage)};
  const DescriptorRegister idt{0x0FFF, 0x7FF82000};
  std::memcpy(memory_ + 0x100, &gdt, sizeof gdt);
  std::memcpy(memory_ + 0x120, &idt, sizeof idt);
  Call(EmulatedLoadGdtRegister, Address(memory_ + 0x100));
  Call(EmulatedLoadIdtRegister, Address(memory_ + 0x120));
  uc_x86_mmr gdtr{}, idtr{};
  uc_reg_read(uc_, UC_X86_REG_GDTR, &gdtr);
  uc_reg_read(uc_, UC_X86_REG_IDTR, &idtr);
  EXPECT_EQ(gdtr.base, Address(memory_ + test::kEmulatedPage));
  EXPECT_EQ(gdtr.limit, 0x47u);
  EXPECT_EQ(idtr.base, 0x7FF82000u);
  EXPECT_EQ(idtr.limit, 0x0FFFu);
  EXPECT_EQ(Read(UC_X86_REG_CS), test::kEmulatedCode64) << "no segment register is reloaded";

  std::memset(memory_ + 0x140, 0xEE, 16);
  Call(EmulatedStoreGdtRegister, Address(memory_ + 0x140));
  EXPECT_EQ(std::memcmp(memory_ + 0x140, &gdt, sizeof gdt), 0);
}

// From a platform's GDT with 64-bit code at 0x08 and data at 0x10 to the driver's, as
// LoadDriverGdt goes: LGDT, then the far return onto the driver's code selector and the loads of
// its data selector. The selectors are then those of the driver's GDT (the emulated processor
// refuses a selector whose descriptor does not fit), FS and GS keep theirs, and the routine
// returns to its caller with the stack as it was.
TEST_F(EmulatedPrimitives, SegmentSelectorsMoveFromThePlatformsGdtToTheDrivers) {
  uint64_t* platform_gdt = reinterpret_cast<uint64_t*>(memory_ + test::kEmulatedPage + 0x800);
  platform_gdt[0] = 0;
  platform_gdt[1] = 0x00AF9A000000FFFF;
  platform_gdt[2] = 0x00CF92000000FFFF;
  auto run_on_platform_gdt = [&] {
    uc_x86_mmr gdtr{0, Address(platform_gdt), 3 * 8 - 1, 0};
    ASSERT_EQ(uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr), UC_ERR_OK);
    Write(UC_X86_REG_CS, 0x08);
    for (int reg : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) {
      Write(reg, 0x10);
    }
  };
  const DescriptorRegister driver_gdt{0x47,
                                      Address(memory_ + test::kEmulatedPage)}; // the copy of Gdt
  std::memcpy(memory_ + 0x100, &driver_gdt, sizeof driver_gdt);

  run_on_platform_gdt();
  Call(EmulatedLoadGdtRegister, Address(memory_ + 0x100));
  Call(EmulatedLoadSegmentSelectors, DriverCodeSelector, DriverDataSelector);
  EXPECT_EQ(Read(UC_X86_REG_CS), 0x38u);
  EXPECT_EQ(Read(UC_X86_REG_SS), 0x30u);
  EXPECT_EQ(Read(UC_X86_REG_DS), 0x30u);
  EXPECT_EQ(Read(UC_X86_REG_ES), 0x30u);
  EXPECT_EQ(Read(UC_X86_REG_FS), 0x10u);
  EXPECT_EQ(Read(UC_X86_REG_GS), 0x10u);

  // The platform's selectors themselves name data (0x08) and code (0x10) in the driver's GDT:
  // the emulated processor faults on either, as a board does.
  for (auto [code, data] : {std::pair<uint16_t, uint16_t>{0x08, 0x30}, {0x38, 0x10}}) {
    run_on_platform_gdt();
    Call(EmulatedLoadGdtRegister, Address(memory_ + 0x100));
    uint64_t return_address = Address(memory_ + 0x10);
    uint64_t rsp = Address(memory_ + 4 * test::kEmulatedPage - 0x100);
    std::memcpy(reinterpret_cast<void*>(rsp), &return_address, 8);
    Write(UC_X86_REG_RSP, rsp);
    Write(UC_X86_REG_RCX, code);
    Write(UC_X86_REG_RDX, data);
    EXPECT_NE(uc_emu_start(uc_, Address(EmulatedLoadSegmentSelectors), return_address, 0, 100),
              UC_ERR_OK)
        << std::hex << code << "/" << data;
  }
}

TEST_F(EmulatedPrimitives, MmioAccessesOfEachWidth) {
  uint8_t* cell = memory_ + 0x300;
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(cell, bytes, 4);
  EXPECT_EQ(Call(EmulatedMmioRead8, Address(cell)), 0x11u);
  EXPECT_EQ(Call(EmulatedMmioRead16, Address(cell)), 0x2211u);
  EXPECT_EQ(Call(EmulatedMmioRead32, Address(cell)), 0x44332211u);
  Call(EmulatedMmioWrite32, Address(cell), 0xFFFFFFFFA1B2C3D4ull);
  Call(EmulatedMmioWrite8, Address(cell + 4), 0x1E5);
  const uint8_t written[] = {0xD4, 0xC3, 0xB2, 0xA1, 0xE5, 0};
  EXPECT_EQ(std::memcmp(cell, written, sizeof written), 0);
}

TEST_F(EmulatedPrimitives, PortWritesOfEachWidth) {
  Call(EmulatedIoWrite8, 0xB2, 0x1234A5);
  Call(EmulatedIoWrite16, 0xCF8, 0x12345678);
  Call(EmulatedIoWrite32, 0xCFC, 0x89ABCDEF);
  EXPECT_EQ(ports_,
            (std::vector<PortWrite>{{0xB2, 1, 0xA5}, {0xCF8, 2, 0x5678}, {0xCFC, 4, 0x89ABCDEF}}));
}

TEST_F(EmulatedPrimitives, StopProcessorLoopsInPlaceWithoutHltOrPause) {
  EXPECT_EQ(EmulatedStopProcessor[0], 0xEB); // short jump
  EXPECT_EQ(EmulatedStopProcessor[1], 0xFE); // to itself
  Write(UC_X86_REG_RSP, Address(memory_ + 4 * test::kEmulatedPage - 0x100));
  ASSERT_EQ(uc_emu_start(uc_, Address(EmulatedStopProcessor), 0, 0, 500), UC_ERR_OK);
  EXPECT_EQ(Read(UC_X86_REG_RIP), Address(EmulatedStopProcessor));
}

} // namespace
