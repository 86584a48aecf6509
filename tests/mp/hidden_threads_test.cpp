// A platform that leaves secondary threads off (platform CPU protocol byte 0 is 0): processors 1,
// 3, 5 and 7 of the default machine are reported not enabled, and what the MP services do agrees
// with that, while the driver's own steps still reach them.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/mp/mp_services_protocol.h"
#include "driver/mtrr/memory_attributes.h"
#include "sim/machine/mtrr_model.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

class HiddenThreads : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(R"({"platform": {"protocol": {"bytes": {"0x00": 0}}}})"); }

  std::vector<UINTN> Enabled() {
    std::vector<UINTN> enabled;
    for (UINTN k = 0; k < 8; ++k) {
      EFI_MP_PROC_CONTEXT context{};
      UINTN size = sizeof context;
      EXPECT_EQ(mp().GetProcessorContext(&mp(), k, &size, &context), EFI_SUCCESS);
      if (context.Enabled != 0) {
        enabled.push_back(k);
      }
    }
    return enabled;
  }
};

TEST_F(HiddenThreads, ProceduresRunOnlyWhereTheProcessorIsReportedEnabled) {
  ASSERT_EQ(Enabled(), (std::vector<UINTN>{0, 2, 4, 6}));
  UINTN enabled_count = 0;
  mp().GetGeneralMPInfo(&mp(), nullptr, nullptr, &enabled_count, nullptr, nullptr);
  EXPECT_EQ(enabled_count, 4u);
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 1);
  UINTN failed[8];
  std::fill(std::begin(failed), std::end(failed), UINTN{99});
  ASSERT_EQ(mp().StartupAllAPs(&mp(), sim::RecordingProcedure, FALSE, nullptr, 0, &request, failed),
            EFI_SUCCESS);
  std::vector<uint64_t> ran = test::RanOn(log);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<uint64_t>{2, 4, 6}));
  EXPECT_EQ(std::vector<UINTN>(failed, failed + 4), (std::vector<UINTN>{1, 3, 5, 7}));
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 3, nullptr, 0, &request),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(mp().SwitchBSP(&mp(), 5, TRUE), EFI_NOT_READY);
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 4, nullptr, 0, &request),
            EFI_SUCCESS);
}

// The MTRRs are the same on every processor after a change, the threads left off included.
TEST_F(HiddenThreads, MtrrChangesStillReachEveryProcessor) {
  ASSERT_EQ(SetMemoryAttributes(0x40000000, 0x40000000, EFI_MEMORY_UC), EFI_SUCCESS);
  const sim::MtrrState bsp = sim::ReadMtrrState(machine().processor(0));
  for (size_t k = 1; k < 8; ++k) {
    const sim::MtrrState state = sim::ReadMtrrState(machine().processor(k));
    ASSERT_EQ(state.variable.size(), bsp.variable.size());
    for (size_t n = 0; n < state.variable.size(); ++n) {
      EXPECT_EQ(state.variable[n].base, bsp.variable[n].base) << "processor " << k;
      EXPECT_EQ(state.variable[n].mask, bsp.variable[n].mask) << "processor " << k;
    }
  }
}

} // namespace
