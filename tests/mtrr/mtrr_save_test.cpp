// Carrying one processor's MTRRs to another: SaveMtrrs on the BSP, LoadSavedMtrrs run as other
// simulated processors with their own counts of variable pairs.
#include <algorithm>

#include "driver/arch/primitives.h"
#include "tests/mtrr/mtrr_fixture.h"

namespace sim::testing {
namespace {

// The record is packed: its fields are read by value, never bound to a reference.
uint32_t SlotMsr(size_t slot) {
  UINT16 msr = MtrrSaveRecord.Slots[slot].Msr;
  return msr;
}
uint64_t SlotValue(size_t slot) {
  UINT64 value = MtrrSaveRecord.Slots[slot].Value;
  return value;
}

class MtrrSaveTest : public MtrrTest {
protected:
  // The BSP as a boot phase left it: RAM WB, a UC hole, option ROMs WP, low memory WB.
  void GiveBspMtrrs(uint32_t pairs) {
    SetAllFixed(kWb);
    cpu().SetMsr(0x259, 0);
    cpu().SetMsr(0x268, 0x0505050505050505);
    cpu().SetMsr(0x2FF, kMtrrOn | kUc);
    for (uint32_t n = 0; n < pairs; ++n) {
      SetPair(n, 0x40000000ull * n, 0x40000000, n % 2 ? kWt : kWb);
    }
  }
};

TEST_F(MtrrSaveTest, RecordHoldsTheFixedRangesTheDefaultTypeAndThePairsInSlotOrder) {
  PowerOn();
  GiveBspMtrrs(8);
  SaveMtrrs();
  for (size_t row = 0; row < 11; ++row) {
    EXPECT_EQ(SlotMsr(row), kFixedMtrrRanges[row].msr);
    EXPECT_EQ(SlotValue(row), Msr(kFixedMtrrRanges[row].msr));
  }
  EXPECT_EQ(SlotMsr(11), 0x2FF);
  EXPECT_EQ(SlotValue(11), Msr(0x2FF));
  for (uint32_t slot = 12; slot < 28; ++slot) {
    EXPECT_EQ(SlotMsr(slot), 0x200 + (slot - 12));
    EXPECT_EQ(SlotValue(slot), Msr(0x200 + (slot - 12)));
  }
}

// Three APs: as many pairs as the BSP, fewer, and more than the record holds.
TEST_F(MtrrSaveTest, EachApTakesTheBspsTypesAndWritesOnlyItsOwnPairs) {
  MtrrMachineShape shape;
  shape.vcnt = {8, 8, 4, 10};
  shape.default_type = kWb; // APs come up with MTRRs off and another default
  PowerOn(shape);
  GiveBspMtrrs(8);
  for (size_t k = 1; k < 4; ++k) {
    cpu(k).SetMsr(0x212, 0x6); // a pair beyond the eighth that the load must leave alone
    cpu(k).cr4 = 0x6F8;
    cpu(k).cr0 = 0x80000011;
  }
  SaveMtrrs();
  ClearLogs();
  for (size_t k = 1; k < 4; ++k) {
    machine().RunAs(k, [] { LoadSavedMtrrs(nullptr); });
  }
  MtrrState bsp = ReadMtrrState(cpu(0));
  for (size_t k = 1; k < 4; ++k) {
    SCOPED_TRACE("processor " + std::to_string(k));
    MtrrState ap = ReadMtrrState(cpu(k));
    EXPECT_EQ(ap.fixed, bsp.fixed);
    EXPECT_EQ(ap.default_type, bsp.default_type);
    uint32_t own = std::min<uint32_t>(cpu(k).profile().variable_mtrr_count, 8);
    for (uint32_t index : WrittenMsrs(k)) {
      bool variable = index >= 0x200 && index < 0x200 + 2 * own;
      bool fixed_or_control =
          index == 0x2FF || index == 0x2E0 || (index >= 0x250 && index <= 0x26F);
      EXPECT_TRUE(variable || fixed_or_control) << std::hex << index;
    }
    EXPECT_EQ(Msr(0x212, k), 0x6u);
    if (own == 8) {
      for (uint64_t address = 0; address < (1ull << 39); address += 0x10000000) {
        ASSERT_EQ(ResolveMemoryType(ap, address).type, ResolveMemoryType(bsp, address).type)
            << std::hex << address;
      }
    }
    EXPECT_EQ(cpu(k).cr4, 0x6F8u);
    EXPECT_EQ(cpu(k).cr0, 0x80000011u);
  }
}

// Ten pairs on both sides: the record holds eight, and the two beyond stay each processor's own.
TEST_F(MtrrSaveTest, TenPairsFillTheRecordAndNoMore) {
  MtrrMachineShape shape;
  shape.vcnt = {10, 10};
  PowerOn(shape);
  GiveBspMtrrs(8);
  SetPair(8, 0x400000000, 0x1000, kWb);
  SetPair(9, 0x400001000, 0x1000, kWb);
  SaveMtrrs();
  for (uint32_t slot = 12; slot < 28; ++slot) {
    EXPECT_EQ(SlotValue(slot), Msr(0x200 + (slot - 12)));
  }
  machine().RunAs(1, [] { LoadSavedMtrrs(nullptr); });
  for (uint32_t index = 0x210; index < 0x214; ++index) {
    EXPECT_EQ(Msr(index, 1), 0u) << std::hex << index;
  }
  for (uint32_t index : WrittenMsrs(1)) {
    EXPECT_FALSE(index >= 0x210 && index < 0x250) << std::hex << index;
  }
}

TEST_F(MtrrSaveTest, LoadSequenceTurnsMtrrsOffWhileTheFixedRangesLoad) {
  MtrrMachineShape shape;
  shape.vcnt = {8, 8};
  PowerOn(shape);
  GiveBspMtrrs(2);
  cpu(1).SetMsr(0x2E0, 0x3);
  cpu(1).cr4 = 0xFF;
  SaveMtrrs();
  ClearLogs();
  machine().RunAs(1, [] { LoadSavedMtrrs(reinterpret_cast<VOID*>(0x1234)); });
  const auto& writes = cpu(1).msr_writes;
  ASSERT_GE(writes.size(), 3u + 1 + 11 + 1 + 16);
  EXPECT_EQ(writes[0].index, 0x2E0u);
  EXPECT_EQ(writes[0].value, 0x80000003u);
  EXPECT_EQ(writes[1].value, 0x80000001u);
  EXPECT_EQ(writes[2].value, 0x80000000u);
  EXPECT_EQ(writes[3].index, 0x2FFu);
  EXPECT_EQ(writes[3].value, (kMtrrOn | kUc) & ~(1ull << 11));
  for (size_t row = 0; row < 11; ++row) {
    EXPECT_EQ(writes[4 + row].index, kFixedMtrrRanges[row].msr);
  }
  EXPECT_EQ(writes[15].index, 0x2FFu);
  EXPECT_EQ(writes[15].value, Msr(0x2FF));
  for (uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(writes[16 + n].index, 0x200 + 2 * n);
    EXPECT_EQ(writes[24 + n].index, 0x201 + 2 * n);
  }
  // Caching went off with NW clear, global pages off, and back exactly as it was.
  std::vector<std::string> trace = cpu(1).instruction_trace;
  ASSERT_GE(trace.size(), 4u);
  EXPECT_EQ(trace[0], "mov cr0");
  EXPECT_EQ(trace[1], "wbinvd");
  EXPECT_EQ(cpu(1).register_writes[0].value & (3ull << 29), 1ull << 30);
  EXPECT_EQ(cpu(1).register_writes[1].value, 0xFFu & ~0x80u);
  EXPECT_EQ(cpu(1).cr4, 0xFFu);
  EXPECT_EQ(cpu(1).invd_count, 0u);
}

// A platform width narrower than the processors' own: the AP still takes the whole 39-bit mask,
// or its pair would cover a copy of [0, 2 GiB) every 64 GiB.
TEST_F(MtrrSaveTest, LoadKeepsTheProcessorsWholeAddressWidth) {
  MtrrMachineShape shape;
  shape.vcnt = {8, 8};
  PowerOn(shape, 36);
  SetPair(0, 0, 0x80000000, kWb);
  SaveMtrrs();
  machine().RunAs(1, [] { LoadSavedMtrrs(nullptr); });
  EXPECT_EQ(Msr(0x200, 1), kWb);
  EXPECT_EQ(Msr(0x201, 1), PairMask(0x80000000, 39));
  EXPECT_EQ(TypeAt(1ull << 36, 1), kUc);
}

TEST_F(MtrrSaveTest, ReservedTypesInAFixedRangeRegisterAreSavedAsUncacheable) {
  PowerOn();
  cpu().SetMsr(0x250, 0x0607020304050600ull); // 2, 3 and 7 are reserved
  SaveMtrrs();
  EXPECT_EQ(SlotValue(0), 0x0600000004050600ull);
}

} // namespace
} // namespace sim::testing
