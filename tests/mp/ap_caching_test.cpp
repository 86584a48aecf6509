// Caching on the APs: the start-up code leaves every AP with caches enabled whatever INIT kept of
// CR0.CD and CR0.NW, the report shows each processor's control registers, and the simulator calls
// driver code that an AP runs uncached outside a cache-disable bracket a hazard.
#include <gtest/gtest.h>

#include "driver/arch/primitives.h"
#include "sim/report/report.h"
#include "tests/mp/mp_services_fixture.h"

namespace {

constexpr uint64_t kCacheBits = 3ull << 29; // CD and NW

class ApCaching : public test::MpServicesFixture {
protected:
  void SetUp() override { BringUp(); }

  EFI_STATUS RunOnAp(UINTN number, EFI_AP_PROCEDURE procedure) {
    return mp().StartupThisAP(&mp(), procedure, number, nullptr, 0, nullptr);
  }
};

// INIT keeps CD and NW from power-on (the simulated APs start with both set); after the start-up
// every AP's CR0 is the start-up code's own value with paging on.
TEST_F(ApCaching, EveryApRunsWithCachesOnAndTheReportShowsItsControlRegisters) {
  nlohmann::json report = sim::BuildReport(*session_);
  ASSERT_EQ(report["processors"].size(), 8u);
  for (const nlohmann::json& cpu : report["processors"]) {
    const nlohmann::json& registers = cpu["control_registers"];
    const size_t k = cpu["processor"];
    EXPECT_EQ(registers["cr0"], machine().processor(k).cr0);
    EXPECT_EQ(registers["cr3"], machine().processor(k).cr3);
    EXPECT_EQ(registers["cr4"], machine().processor(k).cr4);
    if (k != 0) {
      EXPECT_EQ(registers["cr0"].get<uint64_t>(), 0x80000013u) << "processor " << k;
    }
  }
  EXPECT_NE(sim::RenderTextReport(report).find("CR0 0x80000013"), std::string::npos);
}

EFIAPI VOID BracketedCacheDisable(VOID*) {
  CacheDisable();
  ReadMsr(0x2FF);
  CacheEnable();
  ReadMsr(0x2FF);
}

EFIAPI VOID LeavesCachesOff(VOID*) {
  CacheDisable();
  CacheEnable();
  WriteCr0(ReadCr0() | (1ull << 30));
  ReadMsr(0x2FF);
}

TEST_F(ApCaching, CachesOffInsideABracketIsNoHazard) {
  ASSERT_EQ(RunOnAp(2, BracketedCacheDisable), EFI_SUCCESS);
  EXPECT_TRUE(machine().hazards().empty());
  EXPECT_EQ(machine().processor(2).cr0 & kCacheBits, 0u);
}

TEST_F(ApCaching, DriverCodeRunUncachedOutsideABracketIsAHazard) {
  hazards_expected_ = true;
  ASSERT_EQ(RunOnAp(5, LeavesCachesOff), EFI_SUCCESS);
  std::vector<std::string> hazards = machine().hazards();
  ASSERT_EQ(hazards.size(), 1u);
  EXPECT_NE(hazards[0].find("processor 5 runs driver code with caching disabled"),
            std::string::npos)
      << hazards[0];
}

} // namespace
