// After SetMemoryAttributes the BSP's MTRRs reach every enabled AP through the driver's own MP
// services: StartupAllAPs with LoadSavedMtrrs, one AP after the other.
#include "driver/mtrr/memory_attributes.h"
#include "sim/machine/memory_type_resolver.h"
#include "sim/machine/mtrr_model.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

constexpr uint64_t kUc = 0, kWc = 1, kWb = 6;

class MtrrPropagationTest : public test::MpServicesFixture {
protected:
  uint8_t TypeAt(uint64_t address, size_t k) {
    return sim::ResolveMemoryType(sim::ReadMtrrState(machine().processor(k)), address).type;
  }

  // Processors whose MTRRs differ from the BSP's.
  std::vector<size_t> ApsUnlikeBsp() {
    sim::MtrrState bsp = sim::ReadMtrrState(machine().processor(0));
    std::vector<size_t> unlike;
    for (size_t k = 1; k < machine().processor_count(); ++k) {
      sim::MtrrState ap = sim::ReadMtrrState(machine().processor(k));
      bool same = ap.fixed == bsp.fixed && ap.default_type == bsp.default_type &&
                  ap.variable.size() == bsp.variable.size();
      for (size_t n = 0; same && n < ap.variable.size(); ++n) {
        same = ap.variable[n].base == bsp.variable[n].base &&
               ap.variable[n].mask == bsp.variable[n].mask;
      }
      if (!same) {
        unlike.push_back(k);
      }
    }
    return unlike;
  }
};

TEST_F(MtrrPropagationTest, WithoutMpServicesOnlyTheBspChanges) {
  Boot();
  EXPECT_EQ(SetMemoryAttributes(0x40000000, 0x40000000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(TypeAt(0x40000000, 0), kUc);
  EXPECT_EQ(TypeAt(0x40000000, 1), kWb);
  EXPECT_EQ(ApsUnlikeBsp().size(), 7u);
  EXPECT_EQ(InitsTo(1), 0u);
}

TEST_F(MtrrPropagationTest, EveryEnabledApLoadsTheBspsMtrrsOnce) {
  BringUp();
  CpuDataOf(6)->State = CpuStateDisabled;
  EXPECT_EQ(SetMemoryAttributes(0x40000000, 0x40000000, EFI_MEMORY_UC), EFI_SUCCESS);
  EXPECT_EQ(ApsUnlikeBsp(), (std::vector<size_t>{6})) << "a disabled AP takes no part";
  EXPECT_EQ(TypeAt(0x3FFFF000, 3), kWb);
  EXPECT_EQ(TypeAt(0x40000000, 3), kUc);
  for (size_t k = 1; k < 8; ++k) {
    EXPECT_EQ(InitsTo(k), k == 6 ? 0u : 1u) << "processor " << k;
  }
  EXPECT_EQ(States()[1], CpuStateIdle);
}

// A call refused after it changed fixed ranges still hands them on; one refused before it changed
// anything hands nothing on.
TEST_F(MtrrPropagationTest, RefusalsPropagateOnlyWhatChanged) {
  BringUp();
  // The WC tail above 1 MiB lies in write-back RAM, which it may not weaken.
  EXPECT_EQ(SetMemoryAttributes(0xC0000, 0x40000 + 0x1000, EFI_MEMORY_WC), EFI_ACCESS_DENIED);
  EXPECT_EQ(TypeAt(0xC0000, 0), kWc);
  EXPECT_TRUE(ApsUnlikeBsp().empty());
  EXPECT_EQ(TypeAt(0xC0000, 7), kWc);
  EXPECT_EQ(InitsTo(1), 1u);
  EXPECT_EQ(SetMemoryAttributes(0x100000, 0, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetMemoryAttributes(0x1000, 0x1000, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(InitsTo(1), 1u) << "nothing changed, nothing handed on";
}

} // namespace
