// The processor primitives of the host build do what the instructions do, on the calling processor.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/arch/descriptor_tables.h"
#include "driver/arch/primitives.h"
#include "sim/machine/machine.h"
#include "tests/machine/machine_config.h"

namespace sim {
namespace {

using Trace = std::vector<std::string>;

// Bit positions are the architectural ones: CD, NW, PE, ET and PG belong to CR0, while PGE, MCE
// and PAE belong to CR4.
constexpr uint64_t kCd = 1ull << 30;
constexpr uint64_t kCr0NotWriteThrough = 1ull << 29;
constexpr uint64_t kPe = 1, kEt = 1ull << 4, kPg = 1ull << 31;
constexpr uint64_t kPge = 1ull << 7, kMce = 1ull << 6, kPae = 1ull << 5;

class Primitives : public ::testing::Test {
protected:
  Processor& bsp() { return machine.processor(0); }
  // Assigns the registers directly instead of through the write primitives, so the set-up itself
  // logs nothing. Logs and flush counts are then emptied, and what a test reads afterwards comes
  // from the calls under test. Faults and the pause count are left alone. The default CR4 has PGE
  // clear.
  void Reset(uint64_t cr0, uint64_t cr3 = 0x7F000, uint64_t cr4 = 0x668) {
    bsp().cr0 = cr0;
    bsp().cr3 = cr3;
    bsp().cr4 = cr4;
    bsp().register_writes.clear();
    bsp().instruction_trace.clear();
    bsp().wbinvd_count = bsp().invd_count = 0;
  }
  // Keeps the order of the writes and any duplicates. Comparing against a one-element vector
  // therefore proves both the value and that the register was written once.
  std::vector<uint64_t> ValuesWritten(const std::string& reg) {
    std::vector<uint64_t> values;
    for (const RegisterWrite& write : bsp().register_writes) {
      if (write.reg == reg) {
        values.push_back(write.value);
      }
    }
    return values;
  }

  // Two processors, so tests can show which state is per processor. Primitives called straight
  // from a test body act on processor 0; RunAs(1, ...) makes them act on the other.
  Machine machine{testing::ProcessorsConfig(2)};
};

TEST_F(Primitives, CacheDisableActsOnlyWhenCdAndNwAreBothClear) {
  constexpr uint64_t kBase = kPg | kEt | kPe;
  struct Case {
    uint64_t cr0;
    Trace trace;
    uint64_t cr0_after;
  };
  const Case cases[] = {
      {kBase, {"mov cr0", "wbinvd"}, kBase | kCd | kCr0NotWriteThrough},
      {kBase | kCd, {}, kBase | kCd}, // CD already set, NW clear: nothing at all
      {kBase | kCr0NotWriteThrough, {}, kBase | kCr0NotWriteThrough},
      {kBase | kCd | kCr0NotWriteThrough, {}, kBase | kCd | kCr0NotWriteThrough},
  };
  for (const Case& c : cases) {
    Reset(c.cr0);
    CacheDisable();
    EXPECT_EQ(bsp().instruction_trace, c.trace) << std::hex << c.cr0;
    EXPECT_EQ(bsp().cr0, c.cr0_after) << std::hex << c.cr0;
    // A trace here is either the pair of CR0 write and WBINVD or empty, so half its size is the
    // expected number of flushes: 2 / 2 = 1, or 0.
    EXPECT_EQ(bsp().wbinvd_count, c.trace.size() / 2) << std::hex << c.cr0;
    EXPECT_EQ(bsp().invd_count, 0u);
  }
}

TEST_F(Primitives, CacheEnableInvalidatesThenClearsCdAndNwInOneWrite) {
  // The last start has neither bit set: the INVD and the CR0 write are expected even when there is
  // nothing to clear.
  const uint64_t starts[] = {kPg | kCd | kCr0NotWriteThrough | kPe, kPg | kCd | kPe, kPg | kPe};
  for (uint64_t cr0 : starts) {
    Reset(cr0);
    CacheEnable();
    EXPECT_EQ(bsp().instruction_trace, (Trace{"invd", "mov cr0"})) << std::hex << cr0;
    // Clearing the bits in two writes would show up as a second element. It could also pass
    // through NW set with CD clear, a combination the processor rejects with a general protection
    // fault.
    EXPECT_EQ(ValuesWritten("cr0"), (std::vector<uint64_t>{kPg | kPe})) << std::hex << cr0;
    EXPECT_EQ(bsp().wbinvd_count, 0u);
  }
}

TEST_F(Primitives, DisableSaveCr4ClearsNwSetsCdDropsGlobalPagesAndFlushesTlb) {
  const uint64_t cr4 = kPge | kMce | kPae | 0x600;
  // NW set with CD clear can be placed here because Reset bypasses the instruction. It shows that
  // the primitive clears NW as well as setting CD.
  Reset(kPg | kCr0NotWriteThrough | kPe, 0x7F000, cr4);
  uint64_t saved = CacheDisableSaveCr4();
  EXPECT_EQ(saved, cr4);
  EXPECT_EQ(bsp().instruction_trace, (Trace{"mov cr0", "wbinvd", "mov cr4", "mov cr3"}));
  EXPECT_EQ(ValuesWritten("cr0"), (std::vector<uint64_t>{kPg | kCd | kPe}));
  // PGE alone goes: 0x6E0 becomes 0x660. It has to be off before the CR3 write, since reloading
  // CR3 leaves global TLB entries in place while PGE is set.
  EXPECT_EQ(ValuesWritten("cr4"), (std::vector<uint64_t>{cr4 & ~kPge}));
  // CR3 gets its own value back; the write matters for its TLB flush, not for a new page table.
  EXPECT_EQ(ValuesWritten("cr3"), (std::vector<uint64_t>{0x7F000}));
}

TEST_F(Primitives, RestoreCr4AfterDisableSaveCr4RestoresCr4ExactlyWithoutFlushes) {
  // The middle value has PGE clear, so a restore that simply set PGE would fail; the others need
  // it back.
  const uint64_t cr4_values[] = {kPge | kMce | kPae | 0x600, kPae | 0x600, kPge};
  for (uint64_t cr4 : cr4_values) {
    Reset(kPg | kPe, 0x7F000, cr4);
    uint64_t saved = CacheDisableSaveCr4();
    // Drops what the disable logged, so the trace below is the restore's own. The flush counters
    // are not reset, which is why one WBINVD is still expected.
    bsp().instruction_trace.clear();
    bsp().register_writes.clear();
    CacheRestoreCr4(saved);
    EXPECT_EQ(bsp().cr4, cr4) << std::hex << cr4;
    EXPECT_EQ(bsp().cr0, kPg | kPe) << std::hex << cr4;
    // CR4 comes last, so global pages return only after the TLB flush and after caching is back
    // on.
    EXPECT_EQ(bsp().instruction_trace, (Trace{"mov cr3", "mov cr0", "mov cr4"}));
    EXPECT_EQ(ValuesWritten("cr3"), (std::vector<uint64_t>{0x7F000}));
    EXPECT_EQ(bsp().invd_count, 0u);
    EXPECT_EQ(bsp().wbinvd_count, 1u); // only the one of CacheDisableSaveCr4
  }
}

TEST_F(Primitives, FlushesAndMachineCheckEnable) {
  Reset(kPg | kPe, 0, kPae);
  CacheWriteBackInvalidate();
  CacheInvalidate();
  SetCr4MachineCheckEnable();
  // The second call finds MCE already set and still writes CR4, with the same value 0x60: the
  // primitive does not skip a redundant write.
  SetCr4MachineCheckEnable();
  EXPECT_EQ(bsp().instruction_trace, (Trace{"wbinvd", "invd", "mov cr4", "mov cr4"}));
  EXPECT_EQ(ValuesWritten("cr4"), (std::vector<uint64_t>{kPae | kMce, kPae | kMce}));
}

TEST_F(Primitives, ControlAndDebugRegisterWritesAreLoggedInOrder) {
  Reset(0x60000010);
  WriteCr4(0x20);
  WriteDr7(0x400);
  WriteCr0(0x80000011);
  WriteCr3(0x1000);
  EXPECT_EQ(ReadCr0(), 0x80000011u);
  EXPECT_EQ(ReadCr3(), 0x1000u);
  EXPECT_EQ(ReadCr4(), 0x20u);
  EXPECT_EQ(ReadDr7(), 0x400u);
  // Set directly, so it adds no entry to the write log and the count below stays at four.
  bsp().cr2 = 0xDEAD000;
  EXPECT_EQ(ReadCr2(), 0xDEAD000u);
  ASSERT_EQ(bsp().register_writes.size(), 4u);
  const char* order[] = {"cr4", "dr7", "cr0", "cr3"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(bsp().register_writes[i].reg, order[i]);
  }
}

TEST_F(Primitives, MsrAccessIsPerProcessorAndAbsentMsrIsGeneralProtection) {
  machine.processor(0).SetMsr(0x1AA, 0x1);
  machine.processor(1).SetMsr(0x1AA, 0x850089);
  EXPECT_EQ(ReadMsr(0x1AA), 0x1u);
  // A value with a bit above 31 shows that both 32-bit halves reach the register; losing the upper
  // one would leave 0x41.
  WriteMsr(0x1AA, 0x0000000100000041ull);
  machine.RunAs(1, [] { EXPECT_EQ(ReadMsr(0x1AA), 0x850089u); });
  EXPECT_EQ(bsp().Msr(0x1AA), 0x0000000100000041ull);

  // An absent MSR does not stop the test: the read yields 0, the fault is recorded on the calling
  // processor, and execution goes on to the write, which adds the second fault.
  EXPECT_EQ(ReadMsr(0xC0000081), 0u);
  WriteMsr(0x3A, 5);
  ASSERT_EQ(bsp().faults.size(), 2u);
  EXPECT_EQ(bsp().faults[0].vector, 13);
  EXPECT_EQ(bsp().faults[1].vector, 13);
  EXPECT_TRUE(machine.processor(1).faults.empty());
}

class CpuidPrimitives : public ::testing::Test {
protected:
  static MachineConfig Config() {
    MachineConfig config = testing::ProcessorsConfig(1);
    auto& cpuid = config.processors[0].profile.cpuid;
    // The key holds the leaf in its upper 32 bits and the sub-leaf in its lower 32. Leaf 4 has
    // different values under sub-leaves 0 and 4, so EAX tells which one answered: 0x21 or 0x44.
    cpuid[4ull << 32] = {0x21, 0x3F, 0x3F, 0};
    cpuid[(4ull << 32) | 4] = {0x44, 0x44, 0x44, 0x44};
    cpuid[2ull << 32] = {0x76036301, 0x00F0B5FF, 0, 0x00C30000};
    cpuid[0xBull << 32] = {1, 2, 0x100, 0};
    cpuid[(0xBull << 32) | 1] = {4, 8, 0x201, 0};
    return config;
  }
  Machine machine{Config()};
};

TEST_F(CpuidPrimitives, QueryWithoutSubLeafPassesTheLeafAsSubLeaf) {
  CpuidResult result{};
  CpuidQuery(4, &result); // ECX = 4 selects sub-leaf 4
  EXPECT_EQ(result.Eax, 0x44u);
  CpuidQuery(2, &result); // no sub-leaf 2 entry: sub-leaf 0 answers
  EXPECT_EQ(result.Eax, 0x76036301u);
  EXPECT_EQ(result.Edx, 0x00C30000u);
  // The result still holds leaf 2's values, so four zeros prove that it was overwritten.
  CpuidQuery(7, &result); // absent leaf
  EXPECT_EQ(result.Eax | result.Ebx | result.Ecx | result.Edx, 0u);
}

TEST_F(CpuidPrimitives, QueryExUsesTheGivenSubLeaf) {
  CpuidResult result{};
  CpuidQueryEx(4, 0, &result);
  EXPECT_EQ(result.Eax, 0x21u);
  CpuidQueryEx(0xB, 1, &result);
  EXPECT_EQ(result.Ecx, 0x201u);
  CpuidQueryEx(0xB, 2, &result); // beyond the profile: sub-leaf 0 answers
  EXPECT_EQ(result.Ecx, 0x100u);
}

TEST_F(CpuidPrimitives, QueryWithNullResultExecutesCpuidAndStoresNothing) {
  uint64_t before = machine.processor(0).cpuid_count;
  CpuidQuery(2, nullptr);
  EXPECT_EQ(machine.processor(0).cpuid_count, before + 1);
}

TEST_F(Primitives, ReadTscFollowsTheVirtualClockOnEveryProcessor) {
  EXPECT_EQ(ReadTsc(), 0u);
  // The clock counts nanoseconds: 1,500 ns at 2 ticks each gives 3,000.
  machine.clock().Advance(1'500); // 1.5 us at the default 2 GHz
  EXPECT_EQ(ReadTsc(), 3'000u);
  uint64_t ap_tsc = 0;
  machine.RunAs(1, [&] { ap_tsc = ReadTsc(); });
  EXPECT_EQ(ap_tsc, 3'000u);
}

TEST_F(Primitives, InterruptFlagPauseAndCodeSelector) {
  EXPECT_FALSE(InterruptsEnabled());
  InterruptsOn();
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_TRUE(bsp().interrupt_flag);
  machine.RunAs(1, [] { EXPECT_FALSE(InterruptsEnabled()); });
  InterruptsOff();
  EXPECT_FALSE(bsp().interrupt_flag);

  PauseCpu();
  PauseCpu();
  EXPECT_EQ(bsp().pause_count, 2u);
  bsp().cs = 0x28;
  EXPECT_EQ(ReadCodeSelector(), 0x28);
}

// The image is packed: its fields are read by value, never bound to a reference.
uint16_t LimitOf(const DescriptorRegister& image) {
  // Returning a copy gives EXPECT_EQ, which takes its arguments by reference, an ordinary integer
  // to bind to.
  return image.Limit;
}
uint64_t BaseOf(const DescriptorRegister& image) {
  return image.Base;
}

TEST_F(Primitives, DescriptorRegistersLoadAndStoreTheTenByteImage) {
  const DescriptorRegister gdt{0x47, 0x7FF81000};
  const DescriptorRegister idt{0xFFF, 0x7FF82000};
  LoadGdtRegister(&gdt);
  LoadIdtRegister(&idt);
  EXPECT_EQ(LimitOf(bsp().gdtr), 0x47);
  EXPECT_EQ(BaseOf(bsp().gdtr), 0x7FF81000u);
  EXPECT_EQ(LimitOf(bsp().idtr), 0xFFF);
  EXPECT_EQ(BaseOf(bsp().idtr), 0x7FF82000u);

  DescriptorRegister stored[2];
  StoreGdtRegister(&stored[0]);
  StoreIdtRegister(&stored[1]);
  EXPECT_EQ(BaseOf(stored[0]), 0x7FF81000u);
  EXPECT_EQ(LimitOf(stored[1]), 0xFFF);
  DescriptorRegister ap{};
  machine.RunAs(1, [&] { StoreGdtRegister(&ap); });
  EXPECT_EQ(BaseOf(ap), 0u); // the AP's own GDTR is untouched
}

// A platform GDT with 64-bit code at 0x08 and data at 0x10, the layout the driver's GDT does not
// have.
TEST_F(Primitives, SegmentSelectorsLoadAsTheProcessorChecksThem) {
  const uint64_t descriptors[] = {0, 0x00AF9A000000FFFF, 0x00CF92000000FFFF};
  constexpr uint64_t kGdtAddress = 0x20000; // in simulated memory, where a platform's GDT lies
  std::memcpy(reinterpret_cast<void*>(kGdtAddress), descriptors, sizeof descriptors);
  // The limit is the offset of the last valid byte: three 8-byte descriptors give 23, so selector
  // 0x18, at offset 24, is the first one outside.
  const DescriptorRegister gdt{sizeof descriptors - 1, kGdtAddress};
  // Starts each case from known selectors, assigned without descriptor checks. FS and GS get 0x10
  // so that an unwanted load of them can be noticed. The GDTR is not touched; callers load it
  // next, before any selector is checked against it.
  auto run_on_platform_gdt = [&] {
    bsp().cs = 0x08;
    bsp().ss = bsp().ds = bsp().es = bsp().fs = bsp().gs = 0x10;
    bsp().faults.clear();
  };
  struct Case {
    uint16_t code, data;
    uint16_t cs, ss, ds;          // after the call
    std::vector<uint64_t> faults; // error codes of the #GPs raised
  };
  // A faulting load leaves its register at the starting value, and the error code is the refused
  // selector. Where SS is refused, the single fault shows that the sequence stopped there instead
  // of trying DS and ES with the same selector.
  const Case cases[] = {
      {0x08, 0x10, 0x08, 0x10, 0x10, {}},
      {0x10, 0x10, 0x08, 0x10, 0x10, {0x10}}, // CS on data: the far return faults
      {0x08, 0x08, 0x08, 0x10, 0x10, {0x08}}, // SS on code: MOV SS faults, DS is not reached
      {0x08, 0x00, 0x08, 0x00, 0x00, {}},     // a null SS is allowed at privilege level 0
      {0x08, 0x18, 0x08, 0x10, 0x10, {0x18}}, // past the limit
  };
  for (const Case& c : cases) {
    run_on_platform_gdt();
    LoadGdtRegister(&gdt);
    LoadSegmentSelectors(c.code, c.data);
    EXPECT_EQ(bsp().cs, c.cs) << c.code << "/" << c.data;
    EXPECT_EQ(bsp().ss, c.ss) << c.code << "/" << c.data;
    EXPECT_EQ(bsp().ds, c.ds) << c.code << "/" << c.data;
    // ES is loaded with the same selector as DS, so the table has no column for it.
    EXPECT_EQ(bsp().es, c.ds) << c.code << "/" << c.data;
    EXPECT_EQ(bsp().fs, 0x10) << "FS is not loaded";
    EXPECT_EQ(bsp().gs, 0x10) << "GS is not loaded";
    std::vector<uint64_t> faults;
    for (const ProcessorFault& fault : bsp().faults) {
      EXPECT_EQ(fault.vector, 13);
      faults.push_back(fault.error_code);
    }
    // Comparing the whole list also catches a missing fault or an extra one.
    EXPECT_EQ(faults, c.faults) << c.code << "/" << c.data;
  }

  // Onto the driver's GDT, from the platform's selectors.
  run_on_platform_gdt();
  // Selectors 0x38 and 0x30 lie past the platform table's limit of 0x17, so they can load without
  // a fault only if the new GDTR is in use.
  LoadGdtRegister(&GdtRegisterImage);
  LoadSegmentSelectors(0x38, 0x30);
  EXPECT_EQ(bsp().cs, 0x38);
  EXPECT_EQ(bsp().ss, 0x30);
  EXPECT_EQ(bsp().ds, 0x30);
  EXPECT_EQ(bsp().es, 0x30);
  EXPECT_EQ(bsp().fs, 0x10);
  EXPECT_TRUE(bsp().faults.empty());
}

} // namespace
} // namespace sim
