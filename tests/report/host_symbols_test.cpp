// Every function the driver hands over by address is named in the report from the program's own
// symbols: procedures and notify functions of any subsystem, with no list of them kept anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver/features/features.h"
#include "driver/mp/mp_startup.h"
#include "driver/s3/os_hand_off.h"
#include "sim/report/event_report.h"

namespace {

template <typename F> uint64_t AddressOf(F* function) {
  return reinterpret_cast<uint64_t>(function);
}

// A function of this test only, in an anonymous namespace: named like any other.
EFIAPI VOID ProcedureOfThisTest(VOID*) {}

TEST(HostSymbols, NamesEveryFunctionFromTheProgramsSymbols) {
  EXPECT_EQ(sim::DriverFunctionName(AddressOf(ParkAp)), "ParkAp");
  EXPECT_EQ(sim::DriverFunctionName(AddressOf(ProgramFeatures)), "ProgramFeatures");
  EXPECT_EQ(sim::DriverFunctionName(AddressOf(MpStartupNotify)), "MpStartupNotify");
  EXPECT_EQ(sim::DriverFunctionName(AddressOf(ProcedureOfThisTest)), "ProcedureOfThisTest");
}

TEST(HostSymbols, AnAddressWhereNoFunctionStartsHasNoName) {
  EXPECT_EQ(sim::DriverFunctionName(AddressOf(ParkAp) + 1), "");
  EXPECT_EQ(sim::DriverFunctionName(0), "");
  static int data = 0;
  EXPECT_EQ(sim::DriverFunctionName(reinterpret_cast<uint64_t>(&data)), "");
}

} // namespace
