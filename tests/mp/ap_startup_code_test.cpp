// ApStartupCode executed instruction by instruction on an emulated processor, from a wake-up buffer
// that the driver's own functions prepared: the counting phase in real mode, the switch through
// protected mode, and the 64-bit part (in a 64-bit engine, since a guest WRMSR cannot set EFER.LME
// in a 16-bit one).
#include <gtest/gtest.h>

#include <cstring>

#include "driver/mp/local_apic.h"
#include "sim/machine/local_apic.h"
#include "sim/machine/unicorn_engine.h"
#include "tests/mp/wake_up_fixture.h"

namespace {

constexpr uint64_t kPageTables = 0x1000;    // in the emulator only: PDPT, then four directories
constexpr uint64_t kProcedure = 0x00200000; // an address the 64-bit engine maps for the call

class ApStartupCode : public test::WakeUpFixture {
protected:
  void SetUp() override { Boot(); }

  // A real-mode engine holding the buffer, the descriptor-table copies and identity page tables
  // for the first 4 GiB (2 MiB pages), as the page tables of the firmware would map them.
  void LoadRealModeEngine(sim::UnicornEngine& engine) {
    engine.CopyFromPhysical(buffer_, WakeUpBufferSize);
    engine.CopyFromPhysical(S3CpuData->ApGdtDescriptor.Base,
                            uint64_t(S3CpuData->ApGdtDescriptor.Limit) + 1);
    engine.CopyFromPhysical(S3CpuData->ApIdtDescriptor.Base,
                            uint64_t(S3CpuData->ApIdtDescriptor.Limit) + 1);
    engine.Map(kPageTables, 5 * 0x1000);
    for (uint64_t directory = 0; directory < 4; ++directory) {
      uint64_t table = kPageTables + 0x1000 * (directory + 1);
      uint64_t pdpte = table | 1;
      engine.Write(kPageTables + 8 * directory, &pdpte, 8);
      for (uint64_t entry = 0; entry < 512; ++entry) {
        uint64_t pde = ((directory << 30) + (entry << 21)) | 0x83; // present, writable, 2 MiB
        engine.Write(table + 8 * entry, &pde, 8);
      }
    }
    engine.SetReg(UC_X86_REG_CS, buffer_ >> 4);
    engine.SetReg(UC_X86_REG_EIP, 0);
  }

  // A real-mode wake-up of the AP with this initial APIC ID and BIST value.
  uc_err WakeInRealMode(sim::UnicornEngine& engine, uint32_t apic_id, uint32_t bist) {
    LoadRealModeEngine(engine);
    engine.cpuid_apic_id = apic_id;
    engine.SetReg(UC_X86_REG_EAX, bist);
    return engine.Run(buffer_);
  }

  // A 64-bit engine as the far jump into long mode leaves the processor, entered at 0xB9 with the
  // APIC ID and the buffer address in EBX and ESI, their upper halves undefined.
  void LoadLongModeEngine(sim::UnicornEngine& engine, uint32_t apic_id) {
    engine.CopyFromPhysical(buffer_, WakeUpBufferSize);
    const DescriptorRegister gdt = S3CpuData->ApGdtDescriptor;
    engine.CopyFromPhysical(gdt.Base, uint64_t(gdt.Limit) + 1);
    engine.CopyFromPhysical(stacks_, 4 * ApStackSize);
    engine.Map(kProcedure, 0x1000);
    engine.SetMmr(UC_X86_REG_GDTR, gdt.Base, gdt.Limit);
    engine.SetReg(UC_X86_REG_CS, ApSelectorCode64);
    engine.SetReg(UC_X86_REG_SS, ApSelectorData32);
    engine.SetReg(UC_X86_REG_RBX, 0xA5A5A5A500000000ull | apic_id);
    engine.SetReg(UC_X86_REG_RSI, 0x5A5A5A5A00000000ull | buffer_);
    engine.SetReg(UC_X86_REG_RSP, 0x1234);
  }
};

TEST_F(ApStartupCode, AssembledLayoutMatchesTheMap) {
  StartupCodeMap map;
  GetStartupCodeMap(&map);
  EXPECT_EQ(map.CodeAddress, reinterpret_cast<uint64_t>(::ApStartupCode));
  EXPECT_EQ(map.ProtectedModeEntryOffset, 0x78u);
  EXPECT_EQ(map.RealToProtectedJumpOffset, 0x6Fu);
  EXPECT_EQ(map.LongModeEntryOffset, 0xB9u);
  EXPECT_EQ(map.ProtectedToLongJumpOffset, 0xB1u);
  EXPECT_EQ(map.CodeSize, 0x10Du);
  // The size is read as a 64-bit object, which must then be aligned as one.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&::ApStartupCodeSize) % alignof(UINT64), 0u);
  // The two far jumps as the bytes have them: opcode 0xEA right before each 32-bit target, the
  // selector right after it.
  const uint8_t* code = ::ApStartupCode;
  EXPECT_EQ(code[0x6F + 2], 0xEA);
  EXPECT_EQ(code[0x6F + 7] | (code[0x6F + 8] << 8), ApSelectorCode32);
  EXPECT_EQ(code[0xB1 + 1], 0xEA);
  EXPECT_EQ(code[0xB1 + 6] | (code[0xB1 + 7] << 8), ApSelectorCode64);
}

TEST_F(ApStartupCode, PreparedBufferHoldsTheCodeWithBothJumpsPatched) {
  Prepare(4, 0);
  uint32_t protected_target, long_target;
  std::memcpy(&protected_target, page().Code + 0x6F + 3, 4);
  std::memcpy(&long_target, page().Code + 0xB1 + 2, 4);
  EXPECT_EQ(protected_target, buffer_ + 0x78);
  EXPECT_EQ(long_target, buffer_ + 0xB9);
  // Every other byte is the assembled one.
  EXPECT_EQ(std::memcmp(page().Code, ::ApStartupCode, 0x6F + 3), 0);
  EXPECT_EQ(std::memcmp(page().Code + 0x78, ::ApStartupCode + 0x78, 0xB1 + 2 - 0x78), 0);
  EXPECT_EQ(std::memcmp(page().Code + 0xB9, ::ApStartupCode + 0xB9, 0x10D - 0xB9), 0);
}

struct CountingCase {
  uint32_t apic_id;
  uint32_t bist;
};

class ApCounting : public ApStartupCode, public testing::WithParamInterface<CountingCase> {};

TEST_P(ApCounting, RecordsPresenceAndBistAtItsApicIdAndHalts) {
  Prepare(4, 0);
  sim::UnicornEngine engine(UC_MODE_16);
  const CountingCase& c = GetParam();
  ASSERT_EQ(WakeInRealMode(engine, c.apic_id, c.bist), UC_ERR_OK);
  ASSERT_TRUE(engine.halted_at.has_value());
  EXPECT_LT(*engine.halted_at, buffer_ + 0x6F); // still in the real-mode part
  std::vector<uint8_t> after = engine.Read(buffer_, WakeUpBufferSize);
  for (uint32_t id = 0; id < 64; ++id) {
    uint32_t number, bist;
    std::memcpy(&number, &after[0xC40 + 8 * id], 4);
    std::memcpy(&bist, &after[0xC44 + 8 * id], 4);
    EXPECT_EQ(number, id == c.apic_id ? 1u : 0u) << "APIC ID " << id;
    EXPECT_EQ(bist, id == c.apic_id ? c.bist : 0u) << "APIC ID " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, ApCounting,
                         testing::Values(CountingCase{1, 0}, CountingCase{5, 0xDEADBEEF},
                                         CountingCase{63, 0x80000001}));

// The mark a processor without an ApTable entry leaves in a buffer image while counting.
void MarkLeftOut(std::vector<uint8_t>& page, uint32_t id) {
  if (id < LeftOutMapBits) {
    page[offsetof(WakeUpBufferPage, LeftOutMap) + id / 8] |= uint8_t(1u << (id % 8));
  } else {
    page[offsetof(WakeUpBufferPage, LeftOutBeyondMap)] += 1;
  }
}

// An ID without an ApTable entry writes nothing but its mark in the left-out map (its bit, or one
// more in the count beyond the map), and that in the counting phase only; it never leaves real
// mode.
class ApBeyondTable : public ApStartupCode, public testing::WithParamInterface<uint32_t> {};

TEST_P(ApBeyondTable, MarksItselfLeftOutOnlyWhileCountingAndStaysAsleep) {
  const uint32_t id = GetParam();
  for (uint32_t collect : {1u, 0u}) {
    Prepare(4, kProcedure, kPageTables);
    page().Data.BistCollect = collect;
    sim::UnicornEngine engine(UC_MODE_16);
    LoadRealModeEngine(engine);
    engine.cpuid_max_leaf = 0xB; // the x2APIC ID of leaf 0xB, which may pass 255
    std::vector<uint8_t> expected = engine.Read(buffer_, WakeUpBufferSize);
    if (collect != 0) {
      MarkLeftOut(expected, id);
    }
    engine.cpuid_apic_id = id;
    engine.SetReg(UC_X86_REG_EAX, 0x1234);
    ASSERT_EQ(engine.Run(buffer_), UC_ERR_OK);
    ASSERT_TRUE(engine.halted_at.has_value());
    EXPECT_LT(*engine.halted_at, buffer_ + offsetof(WakeUpBufferPage, LeftOutBeyondMap));
    EXPECT_EQ(engine.Read(buffer_, WakeUpBufferSize), expected) << "BistCollect " << collect;
    EXPECT_EQ(engine.Reg(UC_X86_REG_CR0) & 1, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ids, ApBeyondTable,
                         testing::Values(64u, 119u, 120u, 255u, 4095u, 4096u, 0xFFFFFFFEu));

// Where the counting wake-up records a processor: at its x2APIC ID when leaf 0xB is there (the
// highest standard leaf reaches it and its first level has a type), else at its 8-bit initial
// APIC ID, which x2APIC IDs 1 and 257 share. An ID of 64 or more records only its left-out mark.
struct ApicIdCase {
  const char* name;
  uint32_t apic_id;
  uint32_t max_leaf;
  uint8_t level_type;
  std::optional<uint32_t> entry; // the ApTable entry written, if any
};

class ApIdSource : public ApStartupCode, public testing::WithParamInterface<ApicIdCase> {};

TEST_P(ApIdSource, CountingRecordsTheIdTheProcessorHas) {
  const ApicIdCase& c = GetParam();
  Prepare(4, 0);
  sim::UnicornEngine engine(UC_MODE_16);
  LoadRealModeEngine(engine);
  std::vector<uint8_t> expected = engine.Read(buffer_, WakeUpBufferSize);
  if (c.entry) {
    const uint32_t one = 1, bist = 0x600D;
    std::memcpy(&expected[0xC40 + 8 * *c.entry], &one, 4);
    std::memcpy(&expected[0xC44 + 8 * *c.entry], &bist, 4);
  } else {
    MarkLeftOut(expected, c.apic_id);
  }
  engine.cpuid_apic_id = c.apic_id;
  engine.cpuid_max_leaf = c.max_leaf;
  engine.cpuid_level_type = c.level_type;
  engine.SetReg(UC_X86_REG_EAX, 0x600D);
  ASSERT_EQ(engine.Run(buffer_), UC_ERR_OK);
  ASSERT_TRUE(engine.halted_at.has_value());
  EXPECT_LT(*engine.halted_at, buffer_ + offsetof(WakeUpBufferPage, LeftOutBeyondMap));
  EXPECT_EQ(engine.Read(buffer_, WakeUpBufferSize), expected);
}

INSTANTIATE_TEST_SUITE_P(Ids, ApIdSource,
                         testing::Values(ApicIdCase{"X2Apic1", 1, 0xB, 1, 1},
                                         ApicIdCase{"X2Apic257", 257, 0xB, 1, {}},
                                         ApicIdCase{"X2Apic63", 63, 0x1F, 2, 63},
                                         ApicIdCase{"X2ApicHighBitsOnly", 0x10000001, 0xB, 1, {}},
                                         ApicIdCase{"Leaf1For1", 1, 0xA, 1, 1},
                                         ApicIdCase{"Leaf1For257", 257, 0xA, 1, 1},
                                         ApicIdCase{"InvalidLevelFor1", 1, 0xB, 0, 1},
                                         ApicIdCase{"InvalidLevelFor257", 257, 0xB, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The EFER write of the protected-mode part sets LME, and NXE exactly when the BSP has it: the
// buffer carries the BSP's need, and the real code reads it from there.
class ApEferWrite : public ApStartupCode, public testing::WithParamInterface<uint64_t> {};

TEST_P(ApEferWrite, SetsNoExecuteEnableWhenTheBspHasIt) {
  const uint64_t bsp_efer = GetParam();
  session_->machine().processor(0).SetMsr(0xC0000080, bsp_efer);
  Prepare(4, kProcedure, kPageTables);
  page().Data.BistCollect = 0;
  EXPECT_EQ(page().ApEferBits, uint32_t(bsp_efer & 0x800));
  sim::UnicornEngine engine(UC_MODE_16);
  LoadRealModeEngine(engine);
  engine.cpuid_apic_id = 2;
  std::optional<uint32_t> wrmsr_eax;
  engine.on_instruction = [&](sim::UnicornEngine& e, uint64_t address) {
    std::vector<uint8_t> op = e.Read(address, 2);
    if (op[0] == 0x0F && op[1] == 0x30 && uint32_t(e.Reg(UC_X86_REG_ECX)) == 0xC0000080) {
      wrmsr_eax = uint32_t(e.Reg(UC_X86_REG_EAX));
    }
  };
  engine.stop_address = buffer_ + 0xB1;
  ASSERT_EQ(engine.Run(buffer_), UC_ERR_OK);
  ASSERT_TRUE(engine.stopped_at.has_value());
  ASSERT_TRUE(wrmsr_eax.has_value());
  EXPECT_EQ(*wrmsr_eax & 0x900, 0x100 | (bsp_efer & 0x800)) << "LME, and NXE as the BSP has it";
}

// EFER 0xD01: SCE, LME, LMA and NXE, as a BSP running firmware with memory protection has it.
INSTANTIATE_TEST_SUITE_P(BspEfer, ApEferWrite, testing::Values(0xD01ull, 0x501ull, 0x0ull));

// Page tables that carry the execute-disable bit: an identity map of the first 4 GiB in 4-level
// form with 2 MiB pages, XD set on every page. Entered at the long-mode entry with paging on and
// EFER.NXE clear (the emulated processor cannot set NXE), the first fetch takes a page fault: the
// XD bits are reserved bits without NXE. The same tables without XD run to the procedure.
class ApUnderExecuteDisable : public ApStartupCode, public testing::WithParamInterface<bool> {};

TEST_P(ApUnderExecuteDisable, FirstFetchFaultsWhileNoExecuteEnableIsClear) {
  const bool execute_disable = GetParam();
  constexpr uint64_t kPml4 = 0x1000, kPdpt = 0x2000, kDirectories = 0x3000;
  Prepare(4, kProcedure, kPml4);
  page().Data.ApTable[2].Number = 2;
  SetNumberOwner(buffer_, 2, 2);
  sim::UnicornEngine engine(UC_MODE_64);
  LoadLongModeEngine(engine, 2);
  engine.Map(kPml4, 6 * 0x1000);
  const uint64_t pml4e = kPdpt | 3;
  engine.Write(kPml4, &pml4e, 8);
  for (uint64_t directory = 0; directory < 4; ++directory) {
    const uint64_t table = kDirectories + 0x1000 * directory;
    const uint64_t pdpte = table | 3;
    engine.Write(kPdpt + 8 * directory, &pdpte, 8);
    for (uint64_t entry = 0; entry < 512; ++entry) {
      uint64_t pde = ((directory << 30) + (entry << 21)) | 0x83;
      if (execute_disable) {
        pde |= 1ull << 63;
      }
      engine.Write(table + 8 * entry, &pde, 8);
    }
  }
  engine.SetReg(UC_X86_REG_CR4, engine.Reg(UC_X86_REG_CR4) | 0x620);
  engine.SetReg(UC_X86_REG_CR3, kPml4);
  engine.SetReg(UC_X86_REG_CR0, engine.Reg(UC_X86_REG_CR0) | 0x80000001);
  engine.stop_address = kProcedure;
  ASSERT_EQ(engine.Run(buffer_ + 0xB9), UC_ERR_OK);
  if (execute_disable) {
    EXPECT_EQ(engine.exception, std::optional<uint32_t>(14));
    EXPECT_EQ(engine.Reg(UC_X86_REG_CR2), buffer_ + 0xB9);
    EXPECT_FALSE(engine.stopped_at.has_value());
  } else {
    EXPECT_FALSE(engine.exception.has_value());
    EXPECT_TRUE(engine.stopped_at.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Tables, ApUnderExecuteDisable, testing::Bool());

TEST_F(ApStartupCode, SwitchesToProtectedModeWithTheBuffersTablesAndPaging) {
  Prepare(4, kProcedure, kPageTables);
  page().Data.BistCollect = 0; // as the counting step leaves it
  sim::UnicornEngine engine(UC_MODE_16);
  LoadRealModeEngine(engine);
  engine.cpuid_apic_id = 3;
  // The WRMSR of the protected-mode part, as the processor sees it.
  std::optional<uint32_t> wrmsr_ecx, wrmsr_eax;
  engine.on_instruction = [&](sim::UnicornEngine& e, uint64_t address) {
    std::vector<uint8_t> op = e.Read(address, 2);
    if (op[0] == 0x0F && op[1] == 0x30) {
      wrmsr_ecx = uint32_t(e.Reg(UC_X86_REG_ECX));
      wrmsr_eax = uint32_t(e.Reg(UC_X86_REG_EAX));
    }
  };
  engine.stop_address = buffer_ + 0xB1; // the far jump into long mode
  ASSERT_EQ(engine.Run(buffer_), UC_ERR_OK);
  ASSERT_TRUE(engine.stopped_at.has_value()) << "halted at " << engine.halted_at.value_or(0);

  EXPECT_EQ(engine.Reg(UC_X86_REG_CS), ApSelectorCode32);
  for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS}) {
    EXPECT_EQ(engine.Reg(reg), ApSelectorData32);
  }
  uint64_t cr0 = engine.Reg(UC_X86_REG_CR0);
  EXPECT_EQ(cr0 & 0x80000003u, 0x80000003u); // PG, MP, PE
  EXPECT_EQ(engine.Reg(UC_X86_REG_CR3), kPageTables);
  EXPECT_EQ(engine.Reg(UC_X86_REG_CR4) & 0x620, 0x620u);
  EXPECT_EQ(uint32_t(engine.Reg(UC_X86_REG_ESI)), buffer_);
  EXPECT_EQ(uint32_t(engine.Reg(UC_X86_REG_EBX)), 3u);
  uc_x86_mmr gdtr = engine.Mmr(UC_X86_REG_GDTR), idtr = engine.Mmr(UC_X86_REG_IDTR);
  EXPECT_EQ(gdtr.base, test::Value(S3CpuData->ApGdtDescriptor.Base));
  EXPECT_EQ(gdtr.limit, test::Value(S3CpuData->ApGdtDescriptor.Limit));
  EXPECT_EQ(idtr.base, test::Value(S3CpuData->ApIdtDescriptor.Base));
  EXPECT_EQ(idtr.limit, test::Value(S3CpuData->ApIdtDescriptor.Limit));
  ASSERT_TRUE(wrmsr_ecx.has_value());
  EXPECT_EQ(*wrmsr_ecx, 0xC0000080u);
  EXPECT_NE(*wrmsr_eax & 0x100, 0u); // EFER.LME
}

struct StackCase {
  uint32_t number;
  uint8_t owner; // the initial APIC ID the buffer records for that number
  bool runs;     // the number has a slot among the four and is this processor's own
};

class ApLongMode : public ApStartupCode, public testing::WithParamInterface<StackCase> {};

TEST_P(ApLongMode, CallsTheProcedureAtTheTopOfItsOwnSlotOnly) {
  const StackCase& c = GetParam();
  Prepare(4, kProcedure, kPageTables);
  page().Data.ApTable[9].Number = c.number;
  SetNumberOwner(buffer_, c.number, c.owner);
  sim::UnicornEngine engine(UC_MODE_64);
  LoadLongModeEngine(engine, 9);
  engine.stop_address = kProcedure;
  ASSERT_EQ(engine.Run(buffer_ + 0xB9), UC_ERR_OK);
  for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS}) {
    EXPECT_EQ(engine.Reg(reg), ApSelectorData);
  }
  if (!c.runs) {
    EXPECT_FALSE(engine.stopped_at.has_value());
    ASSERT_TRUE(engine.halted_at.has_value());
    EXPECT_EQ(engine.Reg(UC_X86_REG_RSP), 0x1234u); // no stack was taken
    return;
  }
  ASSERT_TRUE(engine.stopped_at.has_value());
  uint64_t top = stacks_ + uint64_t(c.number + 1) * ApStackSize;
  uint64_t rsp = engine.Reg(UC_X86_REG_RSP);
  // The call pushed its return address: RSP was a multiple of 16 before it, and the procedure's
  // home space lies inside the slot.
  EXPECT_EQ((rsp + 8) % 16, 0u);
  EXPECT_EQ(rsp + 8 + 0x20, top);
  uint64_t return_address = 0;
  std::vector<uint8_t> pushed = engine.Read(rsp, 8);
  std::memcpy(&return_address, pushed.data(), 8);
  EXPECT_GT(return_address, buffer_ + 0xB9);
  EXPECT_LT(return_address, buffer_ + 0x10D);
}

// Number 0 with this processor as its owner is a former BSP woken as an AP; with another owner it
// is a processor that answered the counting wake-up too late and never got a number.
INSTANTIATE_TEST_SUITE_P(Numbers, ApLongMode,
                         testing::Values(StackCase{1, 9, true}, StackCase{3, 9, true},
                                         StackCase{0, 9, true}, StackCase{4, 9, false},
                                         StackCase{0xFFFFFFFF, 9, false}, StackCase{2, 8, false},
                                         StackCase{0, 0, false},
                                         StackCase{1, NoNumberOwner, false}));

TEST_F(ApStartupCode, WithoutAProcedureTakesItsStackAndHalts) {
  Prepare(4, 0, kPageTables);
  page().Data.ApTable[2].Number = 2;
  SetNumberOwner(buffer_, 2, 2);
  sim::UnicornEngine engine(UC_MODE_64);
  LoadLongModeEngine(engine, 2);
  ASSERT_EQ(engine.Run(buffer_ + 0xB9), UC_ERR_OK);
  ASSERT_TRUE(engine.halted_at.has_value());
  EXPECT_EQ(engine.Reg(UC_X86_REG_RSP), stacks_ + 3 * ApStackSize - 0x20);
}

// What a simulated AP holds when the start-up code calls its procedure.
struct EntryState {
  uint64_t cr0, cr3, cr4, efer;
  DescriptorRegister gdtr, idtr;
  uint16_t cs, ds, es, fs, gs, ss;
  bool interrupt_flag;
};
EntryState entry_state;

EFIAPI VOID CaptureEntryState() {
  const sim::Processor& cpu = *sim::Machine::Current();
  entry_state = EntryState{
      cpu.cr0, cpu.cr3, cpu.cr4, *cpu.Msr(0xC0000080), cpu.gdtr, cpu.idtr, cpu.cs, cpu.ds, cpu.es,
      cpu.fs,  cpu.gs,  cpu.ss,  cpu.interrupt_flag};
}

struct EarlierState {
  const char* name;
  uint64_t cr0_cache_bits; // CD and NW, which INIT keeps
  uint64_t bsp_efer;       // what the BSP runs with: NXE travels to the AP through the buffer
};

class StartupFromInit : public ApStartupCode, public testing::WithParamInterface<EarlierState> {};

// The simulator's start-up semantics against the real code: an AP that ran a procedure before is
// woken again with INIT and a start-up IPI; the state it enters its procedure in is what the real
// code, executed on an emulated processor from the INIT state, leaves. Whatever the earlier
// procedure set and the start-up code does not set again is gone.
TEST_P(StartupFromInit, SimulatedApEntersItsProcedureInTheStateTheRealCodeLeaves) {
  constexpr size_t kAp = 3;
  sim::Machine& machine = session_->machine();
  sim::Processor& ap = machine.processor(kAp);
  const uint32_t id = ap.apic_id();
  machine.processor(0).SetMsr(0xC0000080, GetParam().bsp_efer);
  Prepare(8, 0, kPageTables);
  auto wake = [&] {
    SendApicIpi(ApicNoShorthand, id, 0, ApicDeliveryModeInit, ApicTriggerModeEdge, TRUE);
    SendApicIpi(ApicNoShorthand, id, uint32_t(buffer_ >> 12), ApicDeliveryModeStartup,
                ApicTriggerModeEdge, TRUE);
    machine.WaitIdle(kAp);
  };
  wake(); // counted
  page().Data.ApTable[id].Number = 1;
  SetNumberOwner(buffer_, 1, uint8_t(id));
  page().Data.BistCollect = 0;
  // What an earlier procedure on the AP left behind.
  ap.cr0 = 0xE0050033 & ~(3ull << 29);
  ap.cr0 |= GetParam().cr0_cache_bits;
  ap.cr4 = 0x6F8;
  ap.SetMsr(0xC0000080, 0xD00);
  ap.gdtr = DescriptorRegister{0x57, 0x7FF00000};
  ap.fs = ap.gs = 0x30;
  ap.interrupt_flag = true;
  page().Data.ApProcedure = reinterpret_cast<uint64_t>(CaptureEntryState);
  wake();
  ASSERT_TRUE(sim::LocalApicDevice::Active()->startups(kAp).back().procedure_called);

  // The real code from the INIT state: CR0 0x60000010 with CD and NW as they were, CR4 0, EAX 0.
  page().Data.ApProcedure = kProcedure;
  sim::UnicornEngine real(UC_MODE_16);
  LoadRealModeEngine(real);
  real.SetReg(UC_X86_REG_CR0, 0x10 | GetParam().cr0_cache_bits);
  real.SetReg(UC_X86_REG_CR4, 0);
  real.SetReg(UC_X86_REG_EFLAGS, 0x2);
  real.cpuid_apic_id = id;
  std::optional<uint64_t> efer_written;
  real.on_instruction = [&](sim::UnicornEngine& e, uint64_t address) {
    std::vector<uint8_t> op = e.Read(address, 2);
    if (op[0] == 0x0F && op[1] == 0x30 && e.Reg(UC_X86_REG_ECX) == 0xC0000080) {
      efer_written = (e.Reg(UC_X86_REG_EDX) << 32) | uint32_t(e.Reg(UC_X86_REG_EAX));
    }
  };
  real.stop_address = buffer_ + 0xB1;
  ASSERT_EQ(real.Run(buffer_), UC_ERR_OK);
  ASSERT_TRUE(real.stopped_at.has_value());
  sim::UnicornEngine real64(UC_MODE_64);
  LoadLongModeEngine(real64, id);
  real64.stop_address = kProcedure;
  ASSERT_EQ(real64.Run(buffer_ + 0xB9), UC_ERR_OK);
  ASSERT_TRUE(real64.stopped_at.has_value());

  EXPECT_EQ(entry_state.cr0, real.Reg(UC_X86_REG_CR0));
  EXPECT_EQ(real.Reg(UC_X86_REG_CR0), 0x80000013u) << "paging, caches on, nothing INIT kept";
  EXPECT_EQ(entry_state.cr3, real.Reg(UC_X86_REG_CR3));
  EXPECT_EQ(entry_state.cr4, real.Reg(UC_X86_REG_CR4));
  ASSERT_TRUE(efer_written.has_value());
  EXPECT_EQ(entry_state.efer, *efer_written | 0x400) << "what it wrote, long mode then active";
  uc_x86_mmr gdtr = real.Mmr(UC_X86_REG_GDTR), idtr = real.Mmr(UC_X86_REG_IDTR);
  EXPECT_EQ(test::Value(entry_state.gdtr.Base), gdtr.base);
  EXPECT_EQ(test::Value(entry_state.gdtr.Limit), gdtr.limit);
  EXPECT_EQ(test::Value(entry_state.idtr.Base), idtr.base);
  EXPECT_EQ(test::Value(entry_state.idtr.Limit), idtr.limit);
  EXPECT_EQ(entry_state.fs, real.Reg(UC_X86_REG_FS));
  EXPECT_EQ(entry_state.gs, real.Reg(UC_X86_REG_GS));
  EXPECT_EQ(entry_state.ds, real64.Reg(UC_X86_REG_DS));
  EXPECT_EQ(entry_state.es, real64.Reg(UC_X86_REG_ES));
  EXPECT_EQ(entry_state.ss, real64.Reg(UC_X86_REG_SS));
  EXPECT_EQ(entry_state.cs, ApSelectorCode64);
  EXPECT_EQ(entry_state.interrupt_flag, (real.Reg(UC_X86_REG_EFLAGS) & 0x200) != 0);
  EXPECT_TRUE(machine.hazards().empty());
}

INSTANTIATE_TEST_SUITE_P(CacheBits, StartupFromInit,
                         testing::Values(EarlierState{"CachingOn", 0, 0},
                                         EarlierState{"CachingOff", 3ull << 29, 0},
                                         EarlierState{"BspWithNoExecute", 0, 0xD01}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
