// Each power-on gives the driver's globals their load-time values. These two globals are placed in
// the driver's sections the way every driver source is compiled in this build.
#include <gtest/gtest.h>

#include "driver/arch/descriptor_tables.h"
#include "driver/core/service_layer.h"
#include "sim/machine/machine.h"

#pragma clang section bss = "driver_bss" data = "driver_data"
uint32_t driver_globals_test_initialised = 0x1F2E3D4C;
uint64_t driver_globals_test_zeroed;
uint8_t driver_globals_test_bytes[37] = {1, 2, 3};
#pragma clang section bss = "" data = ""

namespace sim {
namespace {

template <typename T> T Read(const T& global) {
  return *static_cast<const volatile T*>(&global);
}
template <typename T> void Write(T& global, T value) {
  *static_cast<volatile T*>(&global) = value;
}

TEST(DriverGlobals, EveryPowerOnRestoresInitialisedAndZeroesTheRest) {
  for (int boot = 0; boot < 3; ++boot) {
    Machine machine(MachineConfig{});
    EXPECT_EQ(Read(driver_globals_test_initialised), 0x1F2E3D4Cu) << "boot " << boot;
    EXPECT_EQ(Read(driver_globals_test_zeroed), 0u) << "boot " << boot;
    EXPECT_EQ(Read(driver_globals_test_bytes[2]), 3u) << "boot " << boot;
    EXPECT_EQ(Read(driver_globals_test_bytes[36]), 0u) << "boot " << boot;
    // What the driver does during one boot must not leak into the next.
    Write(driver_globals_test_initialised, 0xDEADu);
    Write(driver_globals_test_zeroed, uint64_t{0x77});
    Write(driver_globals_test_bytes[2], uint8_t{0});
    Write(driver_globals_test_bytes[36], uint8_t{9});
  }
}

TEST(DriverGlobals, DriverServicePointersAndHandlerTableStartEmptyOnEveryBoot) {
  EFI_SYSTEM_TABLE table{};
  for (int boot = 0; boot < 2; ++boot) {
    Machine machine(MachineConfig{});
    EXPECT_EQ(Read(SystemTable), nullptr) << "boot " << boot;
    EXPECT_EQ(Read(ExternalVectorTable[InterruptVectorCount - 1]), nullptr) << "boot " << boot;
    Write(SystemTable, &table);
    Write(ExternalVectorTable[InterruptVectorCount - 1],
          reinterpret_cast<EFI_CPU_INTERRUPT_HANDLER>(&table));
  }
}

} // namespace
} // namespace sim
