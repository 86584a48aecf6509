// A powered-on machine with the firmware model over it, for the firmware's own tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/firmware/firmware.h"
#include "sim/machine/machine.h"
#include "tests/machine/machine_config.h"

namespace sim::testing {

// Low memory below 640 KiB and 4 MiB above 1 MiB, with a hole in between.
inline FirmwareConfig SmallMemoryConfig() {
  FirmwareConfig config;
  config.memory = {{0x20000, 0x70000}, {0x100000, 0x400000}};
  return config;
}

class FirmwareTest : public ::testing::Test {
protected:
  explicit FirmwareTest(size_t processors = 1)
      : machine_(std::make_unique<Machine>(ProcessorsConfig(processors))) {}

  // Powers the firmware on (again) with this configuration.
  void Boot(const FirmwareConfig& config = SmallMemoryConfig()) {
    firmware_.reset();
    firmware_ = std::make_unique<Firmware>(*machine_, config);
  }

  Firmware& firmware() { return *firmware_; }
  Machine& machine() { return *machine_; }
  EFI_BOOT_SERVICES* bs() { return firmware_->system_table()->BootServices; }
  EFI_RUNTIME_SERVICES* rt() { return firmware_->system_table()->RuntimeServices; }

  void TearDown() override {
    firmware_.reset();
    EXPECT_TRUE(machine_->hazards().empty()) << machine_->hazards().front();
  }

private:
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<Firmware> firmware_;
};

} // namespace sim::testing
