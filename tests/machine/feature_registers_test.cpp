// The feature-programming registers of a simulated processor follow the processor manuals: locks
// hold until reset, x2APIC mode needs the capability and cannot be left for xAPIC mode directly,
// the machine-check capability sets which banks exist.
#include <gtest/gtest.h>

#include "sim/machine/machine.h"
#include "tests/support/scenario_fixture.h"

namespace {

// The register holds before when the processor is made, and value is then written with WRMSR. A
// case with faults set expects a refusal that leaves before in place.
struct WriteCase {
  const char* name;
  uint32_t msr;
  uint64_t before;
  uint64_t value;
  bool x2apic_capable;
  uint32_t features_ecx;
  bool faults;
};

class FeatureRegisterWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(FeatureRegisterWriteTest, TakesOrRefusesTheWrite) {
  const WriteCase& c = GetParam();
  sim::ProcessorConfig config;
  config.profile.msrs = {{c.msr, c.before}};
  config.profile.x2apic_capable = c.x2apic_capable;
  // CPUID leaf 1 sits in the upper half of the key; its ECX value carries the VMX and SMX bits.
  config.profile.cpuid[1ull << 32] = {0, 0, c.features_ecx, 0};
  sim::Processor cpu(1, config);
  cpu.ExecuteWrmsr(c.msr, c.value);
  // Both halves matter: a refused write must fault exactly once and also leave the register as it
  // was.
  EXPECT_EQ(cpu.faults.size(), c.faults ? 1u : 0u);
  EXPECT_EQ(cpu.Msr(c.msr), c.faults ? c.before : c.value);
}

// VMX is bit 5 (0x20) and SMX is bit 6 (0x40) of that ECX value.
constexpr uint32_t kVmxSmx = 0x60;

// In 0x3A bit 0 is the lock, bit 1 allows VMX inside SMX and bit 2 outside it; once locked, even
// writing the same value faults. The lock of 0xE2 is bit 15. In 0x1B bit 11 enables the APIC and
// bit 10 selects x2APIC, so 0x800 is xAPIC mode, 0xC00 is x2APIC mode and 0x400 alone is invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, FeatureRegisterWriteTest,
    ::testing::Values(
        WriteCase{"FeatureControlUnlocked", 0x3A, 0x0, 0xFF07, false, kVmxSmx, false},
        WriteCase{"FeatureControlLocked", 0x3A, 0x1, 0x1, false, kVmxSmx, true},
        WriteCase{"FeatureControlSmxBitsWithoutSmx", 0x3A, 0x0, 0xFF00, false, 0x20, true},
        WriteCase{"FeatureControlVmxInSmxWithoutSmx", 0x3A, 0x0, 0x2, false, 0x20, true},
        WriteCase{"FeatureControlVmxOutsideSmxWithVmx", 0x3A, 0x0, 0x5, false, 0x20, false},
        WriteCase{"FeatureControlVmxWithoutVmx", 0x3A, 0x0, 0x4, false, 0x40, true},
        WriteCase{"CStateUnlocked", 0xE2, 0x0, 0x8403, false, 0, false},
        WriteCase{"CStateLocked", 0xE2, 0x8000, 0x8403, false, 0, true},
        WriteCase{"X2ApicWithoutCapability", 0x1B, 0xFEE00800, 0xFEE00C00, false, 0, true},
        WriteCase{"X2ApicWithCapability", 0x1B, 0xFEE00800, 0xFEE00C00, true, 0, false},
        WriteCase{"X2ApicWithoutGlobalEnable", 0x1B, 0xFEE00000, 0xFEE00400, true, 0, true},
        WriteCase{"X2ApicBackToXApic", 0x1B, 0xFEE00C00, 0xFEE00800, true, 0, true},
        WriteCase{"X2ApicToDisabled", 0x1B, 0xFEE00C00, 0xFEE00000, true, 0, false},
        WriteCase{"DisabledToX2Apic", 0x1B, 0xFEE00000, 0xFEE00C00, true, 0, true},
        WriteCase{"DisabledToXApic", 0x1B, 0xFEE00000, 0xFEE00800, true, 0, false},
        WriteCase{"MachineCheckCapabilityIsReadOnly", 0x179, 0x2, 0x2, false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Banks below the count exist, whatever the profile lists; those at and above it do not.
TEST(MachineCheckBanks, ExistBelowTheCountOnly) {
  sim::ProcessorConfig config;
  // A count of 3 with four registers a bank gives 0x400 to 0x40B. 0x40C would open a fourth bank,
  // so its listed value is dropped.
  config.profile.msrs = {{0x179, 0x3}, {0x40C, 0x5}, {0x401, 0x7}};
  sim::Processor cpu(1, config);
  for (uint32_t msr = 0x400; msr < 0x40C; ++msr) {
    EXPECT_TRUE(cpu.HasMsr(msr)) << std::hex << msr;
  }
  EXPECT_EQ(cpu.Msr(0x401), 0x7u) << "a listed value is kept";
  EXPECT_FALSE(cpu.HasMsr(0x40C));
  cpu.ExecuteWrmsr(0x401, 0x1);
  EXPECT_EQ(cpu.faults.size(), 1u) << "a bank status takes only 0";
  cpu.ExecuteWrmsr(0x401, 0x0);
  cpu.ExecuteWrmsr(0x400, ~0ull);
  // The list of faults accumulates, so a count still at 1 shows that the last two writes were
  // accepted.
  EXPECT_EQ(cpu.faults.size(), 1u);
  EXPECT_EQ(cpu.Msr(0x401), 0u);
}

TEST(MachineCheckBanks, ScenarioRefusesMoreThanFitBelowTheVmxRegisters) {
  try {
    // 0x21 is 33 banks, which would end at 0x400 + 33 * 4 - 1 = 0x483. The VMX registers begin at
    // 0x480, so 32 banks are the most that fit.
    test::ScenarioWith(R"({"machine": {"processor_overrides": [
        {"processor": 1, "profile": {"msrs": {"0x179": "0x21"}}}]}})");
    ADD_FAILURE() << "accepted 33 banks";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("machine.processor_overrides[0].profile.msrs.0x179"),
              std::string::npos)
        << error.what();
  }
}

} // namespace
