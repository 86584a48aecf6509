// Placing the wake-up buffer, the stacks and the descriptor-table copies: the page the memory test
// allows, what a failure gives back, and the copies the APs load.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/mp/wake_up_fixture.h"

namespace {

// Runs the wake-up buffer allocation, the start-up data fill and the descriptor-table copying
// against a simulated firmware, then reads the results back from simulated physical memory and
// from the firmware's records of allocations and range tests. A test boots first, directly or
// through BootWithIncompatible, since the calls under test and the firmware accessor rely on the
// session that the boot creates. Tests of the page contents go on to Prepare, after which buffer_,
// stacks_ and page() describe the prepared buffer.
class WakeUpBuffer : public test::WakeUpFixture {
protected:
  sim::Firmware& firmware() { return session_->firmware(); }
  void BootWithIncompatible(std::vector<sim::MemoryRange> ranges) {
    sim::Scenario scenario = test::ScenarioWith("{}");
    scenario.firmware.memory_test.incompatible = std::move(ranges);
    BootScenario(scenario);
  }
};

// Ranges are {start, length}: {0x80000, 0x10000} refuses 0x80000 to 0x8FFFF, which makes 0x7F000
// the first page that passes. A single refused byte at 0x8FFFF is enough to lose the whole page
// 0x8F000.
struct PlacementCase {
  const char* name;
  std::vector<sim::MemoryRange> incompatible;
  uint64_t expected;
};

class WakeUpBufferPlacement : public WakeUpBuffer,
                              public testing::WithParamInterface<PlacementCase> {};

TEST_P(WakeUpBufferPlacement, HighestCompatiblePageBelow0x90000Wins) {
  BootWithIncompatible(GetParam().incompatible);
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(AllocateWakeUpBuffer(&page), EFI_SUCCESS);
  EXPECT_EQ(page, GetParam().expected);
  std::vector<sim::RangeTestCall> calls = firmware().range_test_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().start, 0x8F000u);
  // The last page tested is the one returned, so the search stops at the first page that passes
  // and tests nothing below it.
  EXPECT_EQ(calls.back().start, GetParam().expected);
  for (size_t k = 0; k < calls.size(); ++k) {
    EXPECT_EQ(calls[k].start, 0x8F000u - 0x1000 * k) << "one page lower each time";
    EXPECT_EQ(calls[k].length, 0x1000u);
  }
  bool allocated = false;
  for (const sim::Allocation& allocation : firmware().allocations) {
    // The type matters as much as the address: ACPI NVS memory is left alone by the operating
    // system, so the page survives into an S3 resume.
    allocated |= allocation.address == page && allocation.type == EfiACPIMemoryNVS &&
                 allocation.size == 0x1000 && !allocation.pool;
  }
  EXPECT_TRUE(allocated);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, WakeUpBufferPlacement,
    testing::Values(PlacementCase{"AllPass", {}, 0x8F000},
                    PlacementCase{"TopRefused", {{0x80000, 0x10000}}, 0x7F000},
                    PlacementCase{"OneByteRefused", {{0x8FFFF, 1}}, 0x8E000},
                    PlacementCase{"OnlyTheLowestRamPagePasses", {{0x11000, 0x7F000}}, 0x10000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WakeUpBuffer, PageTheFirmwareWillNotHandOutIsPassedOver) {
  Boot();
  EFI_PHYSICAL_ADDRESS taken = 0x8F000;
  // Occupies the top candidate, so a request for exactly that address must fail. The search has to
  // treat this like a failed memory test and go one page down, not return the error.
  ASSERT_EQ(firmware().system_table()->BootServices->AllocatePages(AllocateAddress,
                                                                   EfiBootServicesData, 1, &taken),
            EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(AllocateWakeUpBuffer(&page), EFI_SUCCESS);
  EXPECT_EQ(page, 0x8E000u);
}

// RAM starts at 0x10000: the memory test refuses the RAM pages as incompatible and the pages
// below as not in the map, and the last of these answers is the result.
TEST_F(WakeUpBuffer, NoCompatiblePageReturnsTheLastErrorAndStopsAt0x2000) {
  BootWithIncompatible({{0, 0x90000}});
  // A recognisable value that is no page address shows that a failed search leaves the caller's
  // variable untouched.
  EFI_PHYSICAL_ADDRESS page = 0x1234;
  EXPECT_EQ(AllocateWakeUpBuffer(&page), EFI_NOT_FOUND);
  EXPECT_EQ(page, 0x1234u);
  std::vector<sim::RangeTestCall> calls = firmware().range_test_calls();
  // Both ends count: 0x8D steps from 0x8F000 down to 0x2000 make 142 tests.
  ASSERT_EQ(calls.size(), (0x8F000u - 0x2000u) / 0x1000 + 1);
  EXPECT_EQ(calls.back().start, 0x2000u);
  EXPECT_EQ(calls.front().status, EFI_DEVICE_ERROR);
}

TEST_F(WakeUpBuffer, StackAreaFailureGivesTheBufferPageBack) {
  sim::Scenario scenario = test::ScenarioWith("{}");
  // A first boot only counts the allocations made before the prepare step. The second boot uses
  // the same scenario, so the same count tells which later allocation has to fail.
  size_t before_prepare = 0;
  {
    BootScenario(scenario);
    before_prepare = firmware().allocations.size();
    session_.reset();
  }
  scenario.firmware.fail_allocation_n = before_prepare + 2; // the page, then the stacks
  BootScenario(scenario);
  EFI_PHYSICAL_ADDRESS buffer = 0, stacks = 0;
  EXPECT_EQ(PrepareWakeUpBuffer(&buffer, &stacks, 4), EFI_OUT_OF_RESOURCES);
  // The index is zero-based, so the entry at before_prepare is the first allocation after the
  // boot, the buffer page. It must be marked freed once the stacks fail.
  const sim::Allocation& page = firmware().allocations.at(before_prepare);
  EXPECT_EQ(page.address, 0x8F000u);
  EXPECT_TRUE(page.freed);
  EXPECT_EQ(buffer, 0u);
}

TEST_F(WakeUpBuffer, ProcessorCountWithoutUsableStacksIsRefusedBeforeAnyAllocation) {
  Boot();
  size_t allocations = firmware().allocations.size();
  EFI_PHYSICAL_ADDRESS buffer = 0, stacks = 0;
  // Zero processors need no stack, and 2^32 stacks could not fit below 4 GiB even at one byte
  // each. The second count also has its low 32 bits clear, so a check made after truncation would
  // see 0.
  for (uint64_t count : {0ull, 0x100000000ull}) {
    EXPECT_EQ(PrepareWakeUpBuffer(&buffer, &stacks, count), EFI_INVALID_PARAMETER) << count;
  }
  EXPECT_EQ(firmware().allocations.size(), allocations);
  EXPECT_TRUE(firmware().range_test_calls().empty());
}

TEST_F(WakeUpBuffer, StacksArePerProcessorBelow4GiB) {
  Boot();
  Prepare(6, 0);
  EXPECT_EQ(buffer_, 0x8F000u);
  EXPECT_EQ(test::Value(page().StackSlotCount), 6u);
  EXPECT_LT(stacks_ + 6 * ApStackSize, 1ull << 32);
  bool found = false;
  for (const sim::Allocation& allocation : firmware().allocations) {
    if (allocation.address == stacks_) {
      found = true;
      EXPECT_EQ(allocation.size, 6 * ApStackSize);
      EXPECT_EQ(allocation.type, EfiACPIMemoryNVS);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(WakeUpBuffer, StartupDataIsRefilledWholeAndLeavesTheSlotCount) {
  Boot();
  Prepare(5, 0);
  // Fills the data with a non-zero pattern first, so a field or table entry that the fill forgets
  // shows up as 0xEE bytes instead of passing as zero.
  std::memset(&page().Data, 0xEE, sizeof(StartupData));
  // The value is 0x323456000, with bits 32 and 33 set, so the stored 0x23456000 proves that the
  // upper half is dropped.
  session_->machine().processor(0).cr3 = 0x123456000ull | (1ull << 33);
  ASSERT_EQ(FillStartupData(buffer_ + 0xC00, 0x500000, 0xABCDEF, buffer_), EFI_SUCCESS);
  const StartupData data = page().Data;
  EXPECT_EQ(test::Value(data.Reserved), 0u);
  EXPECT_EQ(test::Value(data.StackStart), 0x500000u);
  EXPECT_EQ(test::Value(data.StackSize), 0x8000u);
  EXPECT_EQ(test::Value(data.ApProcedure), 0xABCDEFu);
  EXPECT_EQ(test::Value(data.BufferStart), buffer_);
  EXPECT_EQ(test::Value(data.ApCr3), 0x23456000u) << "the low 32 bits of the BSP's CR3";
  EXPECT_EQ(test::Value(data.BistCollect), 1u);
  // Ten bytes are a whole 64-bit descriptor-table register image: a 2-byte limit followed by an
  // 8-byte base.
  EXPECT_EQ(std::memcmp(&data.ApGdtr, &S3CpuData->ApGdtDescriptor, 10), 0);
  EXPECT_EQ(std::memcmp(&data.ApIdtr, &S3CpuData->ApIdtDescriptor, 10), 0);
  for (const ApTableEntry& entry : data.ApTable) {
    EXPECT_EQ(test::Value(entry.Number), 0u);
    EXPECT_EQ(test::Value(entry.Bist), 0u);
  }
  EXPECT_TRUE(std::all_of(data.Unused, std::end(data.Unused), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(test::Value(page().StackSlotCount), 5u);
}

TEST_F(WakeUpBuffer, DescriptorCopiesAreExactExceptTheMachineCheckGate) {
  Boot();
  Prepare(4, 0);
  const DescriptorRegister gdt = S3CpuData->ApGdtDescriptor;
  const DescriptorRegister idt = S3CpuData->ApIdtDescriptor;
  const DescriptorRegister bsp_gdt = session_->machine().processor(0).gdtr;
  EXPECT_EQ(test::Value(gdt.Limit), test::Value(bsp_gdt.Limit));
  EXPECT_NE(test::Value(gdt.Base), test::Value(bsp_gdt.Base));
  EXPECT_EQ(test::Value(gdt.Base) % 8, 0u);
  EXPECT_EQ(test::Value(idt.Base) % 8, 0u);
  EXPECT_LT(test::Value(gdt.Base) + gdt.Limit, 1ull << 32);
  EXPECT_LT(test::Value(idt.Base) + idt.Limit, 1ull << 32);
  // A descriptor-table limit is the offset of the last valid byte, so the table is one byte longer
  // than its limit.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(gdt.Base),
                        reinterpret_cast<const void*>(bsp_gdt.Base), gdt.Limit + 1),
            0);
  ASSERT_EQ(test::Value(idt.Limit), bsp_idt_.size() - 1);
  const uint8_t* copy = reinterpret_cast<const uint8_t*>(idt.Base);
  for (size_t k = 0; k < bsp_idt_.size(); ++k) {
    // Long-mode gates take 16 bytes and vector 18 is the machine check. Its handler address is
    // split over gate bytes 0-1, 6-7 and 8-11, here table bytes 288-289 and 294-299. Selector,
    // type and the rest of that gate must still equal the BSP's.
    bool offset_byte = k / 16 == 18 && (k % 16 < 2 || (k % 16 >= 6 && k % 16 < 12));
    if (!offset_byte) {
      ASSERT_EQ(copy[k], bsp_idt_[k]) << "byte " << k;
    }
  }
  const uint8_t* gate = copy + 18 * 16;
  // Joins the three pieces of the handler address, lowest first, which works because x86 is
  // little-endian.
  uint64_t handler = 0;
  std::memcpy(&handler, gate, 2);
  std::memcpy(reinterpret_cast<uint8_t*>(&handler) + 2, gate + 6, 2);
  std::memcpy(reinterpret_cast<uint8_t*>(&handler) + 4, gate + 8, 4);
  const uint8_t* block = reinterpret_cast<const uint8_t*>(handler);
  // 48 CF encodes IRETQ, so the replaced handler starts by returning from the exception.
  EXPECT_EQ(block[0], 0x48);
  EXPECT_EQ(block[1], 0xCF);
  bool pool = false;
  for (const sim::Allocation& allocation : firmware().allocations) {
    pool |= allocation.address == handler && allocation.pool && allocation.size == 16 &&
            allocation.type == EfiACPIMemoryNVS;
  }
  EXPECT_TRUE(pool);
}

TEST_F(WakeUpBuffer, CopiedBufferIsRepatchedForItsNewPlace) {
  Boot();
  Prepare(4, 0);
  static_assert(sizeof(WakeUpBufferPage) == 0x1000);
  EFI_PHYSICAL_ADDRESS moved = 0x70000;
  ASSERT_EQ(firmware().system_table()->BootServices->AllocatePages(AllocateAddress,
                                                                   EfiACPIMemoryNVS, 1, &moved),
            EFI_SUCCESS);
  // The copy still carries jump targets into the old page, because they are absolute addresses.
  // PatchStartupJumps finds the page through StartupVector, so that must be set before the call.
  std::memcpy(reinterpret_cast<void*>(moved), &page(), 0x1000);
  S3Structure->StartupVector = moved;
  PatchStartupJumps();
  uint32_t protected_target, long_target;
  // The 4-byte target sits 3 bytes into the jump at 0x6F and 2 bytes into the one at 0xB1. For the
  // page at 0x70000 the targets become 0x70078 and 0x700B9.
  std::memcpy(&protected_target, reinterpret_cast<const void*>(moved + 0x6F + 3), 4);
  std::memcpy(&long_target, reinterpret_cast<const void*>(moved + 0xB1 + 2), 4);
  EXPECT_EQ(protected_target, moved + 0x78);
  EXPECT_EQ(long_target, moved + 0xB9);
  std::memcpy(&protected_target, page().Code + 0x6F + 3, 4);
  EXPECT_EQ(protected_target, buffer_ + 0x78) << "the original stays as it was";
}

struct AlignedCase {
  uint64_t size, alignment, step;
};

TEST_F(WakeUpBuffer, AlignedAllocationRoundsUpInsideWhatWasAllocated) {
  Boot();
  // An alignment of 0 asks for none, hence step 1. An alignment of 3 is no power of two, so
  // rounding with a bit mask would fail here: 0x1000 must go up to 0x1002.
  for (const AlignedCase& c : {AlignedCase{10, 8, 8}, AlignedCase{0x1000, 0x1000, 0x1000},
                               AlignedCase{24, 0, 1}, AlignedCase{100, 3, 3}}) {
    EFI_PHYSICAL_ADDRESS address = 1;
    ASSERT_EQ(AllocateAlignedBelow4G(c.size, c.alignment, &address), EFI_SUCCESS);
    const sim::Allocation& allocation = firmware().allocations.back();
    EXPECT_EQ(address % c.step, 0u);
    EXPECT_GE(address, allocation.address);
    // Rounding up moves the start, so the allocation must include enough slack for the last byte
    // to stay inside it.
    EXPECT_LE(address + c.size, allocation.address + allocation.size);
    EXPECT_LT(address + c.size, 1ull << 32);
  }
  EFI_PHYSICAL_ADDRESS address = 0;
  // The size is 2^64 - 3, and adding the alignment of 8 would wrap round to 5. The request must be
  // refused, not served with a tiny block.
  EXPECT_EQ(AllocateAlignedBelow4G(~0ull - 2, 8, &address), EFI_INVALID_PARAMETER);
}

} // namespace
