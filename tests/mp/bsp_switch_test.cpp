// SwitchBSP in the simulator: the role exchange really moves the BSP's code to the target, the old
// BSP finishes in the procedure runner, and the MP services go on with the new numbering.
#include <gtest/gtest.h>

#include "driver/mp/local_apic.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

class BspSwitchTest : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(); }
};

TEST_F(BspSwitchTest, TheTargetRunsTheCallersCodeAfterwards) {
  ASSERT_EQ(sim::Machine::Current(), &machine().processor(0));
  EXPECT_EQ(mp().SwitchBSP(&mp(), 3, TRUE), EFI_SUCCESS);
  EXPECT_EQ(sim::Machine::Current(), &machine().processor(3));
  EXPECT_EQ(MpBspNumber(), 3u);
}

} // namespace
