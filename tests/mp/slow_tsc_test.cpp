// A time-stamp counter slower than 1 MHz makes less than one tick per microsecond: the MP
// services' deadlines still lie as far ahead as the caller asked.
#include <gtest/gtest.h>

#include "tests/mp/mp_services_fixture.h"

namespace {

class SlowTsc : public test::MpServicesFixture, public testing::WithParamInterface<uint64_t> {
protected:
  void SetUp() override {
    BringUp(R"({"machine": {"tsc_hz": )" + std::to_string(GetParam()) + "}}");
  }
};

// A procedure of 50 ms against a time-out of 10 ms: the call returns EFI_TIMEOUT after about the
// 10 ms (less what one tick of the 3 ms rate measurement makes of it), not at once.
TEST_P(SlowTsc, ATimeOutLastsAsLongAsAsked) {
  sim::ProcedureLog log;
  sim::RecordingRequest request = Recording(log, 50000);
  const uint64_t before_us = now_us();
  EXPECT_EQ(mp().StartupThisAP(&mp(), sim::RecordingProcedure, 2, nullptr, 10000, &request),
            EFI_TIMEOUT);
  const uint64_t waited_us = now_us() - before_us;
  EXPECT_GE(waited_us, 9900u);
  EXPECT_LT(waited_us, 20000u);
  AdvanceUs(60000);
  EXPECT_EQ(test::RanOn(log), (std::vector<uint64_t>{2}));
}

INSTANTIATE_TEST_SUITE_P(Rates, SlowTsc, testing::Values(500000u, 999999u, 100000u, 2000000000u),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

} // namespace
