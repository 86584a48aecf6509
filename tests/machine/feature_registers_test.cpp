// The feature-programming registers of a simulated processor follow the processor manuals: locks
// hold until reset, x2APIC mode needs the capability and cannot be left for xAPIC mode directly,
// the machine-check capability sets which banks exist.
#include <gtest/gtest.h>

#include "sim/machine/machine.h"
#include "sim/scenario/scenario_error.h"
#include "tests/support/scenario_fixture.h"

namespace {

// One row of the table below: the register holds before when the processor is built, value is then
// written, and faults says whether the write must be refused. x2apic_capable and features_ecx
// describe the processor that judges the write, so the same value can pass in one row and fault in
// another.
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
  // The key holds the leaf in its upper 32 bits, and the value is in the order EAX, EBX, ECX, EDX,
  // so this sets ECX of leaf 1.
  config.profile.cpuid[1ull << 32] = {0, 0, c.features_ecx, 0};
  sim::Processor cpu(1, config);
  cpu.ExecuteWrmsr(c.msr, c.value);
  // A refused write must raise exactly one fault and leave the old value; an accepted one must
  // store the value unchanged. In the rows that write back the value already held, only the fault
  // count tells the two outcomes apart.
  EXPECT_EQ(cpu.faults.size(), c.faults ? 1u : 0u);
  EXPECT_EQ(cpu.Msr(c.msr), c.faults ? c.before : c.value);
}

// Bits 5 (VMX, 0x20) and 6 (SMX, 0x40) of CPUID leaf 1 ECX; the rows that need just one of them
// give 0x20 or 0x40 directly.
constexpr uint32_t kVmxSmx = 0x60;

// In 0x3A bit 0 is the lock, bit 1 (VMX inside SMX) needs both features, and bit 2 (VMX outside
// SMX) needs VMX alone: 0x5 passes with 0x20, 0x2 does not. The lock of 0xE2 is bit 15, 0x8000. In
// 0x1B bit 11 enables the APIC and bit 10 selects x2APIC mode, so 0xC00 is x2APIC, 0x800 xAPIC, 0
// disabled and 0x400 invalid. From x2APIC the way back to xAPIC leads through disabled, and from
// disabled the way to x2APIC leads through xAPIC.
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

// MSRs 0x3A and 0x1A0 take a change only of the bits the model has and CPUID enumerates: reserved
// and read-only bits, and those of absent features, are a #GP; a profile's msr_writable_bits
// replaces the model's bits of one MSR.
struct ModelBitsCase {
  const char* name;
  uint32_t msr;
  uint64_t before, value;
  uint32_t features_ecx;
  uint32_t extended_edx; // CPUID 0x80000001 EDX
  // Keyed by MSR number; an empty map leaves the model's own bits in force.
  std::map<uint32_t, uint64_t> writable;
  bool faults;
};

class ModelBitsTest : public ::testing::TestWithParam<ModelBitsCase> {};

TEST_P(ModelBitsTest, TakesOrRefusesTheWrite) {
  const ModelBitsCase& c = GetParam();
  sim::ProcessorConfig config;
  config.profile.msrs = {{c.msr, c.before}};
  // Leaf 0 reports 0xB as the highest standard leaf and leaf 0x80000000 reports 0x80000008 as the
  // highest extended one, so leaves 1 and 0x80000001, which carry the feature bits of the case,
  // are within the reported ranges.
  config.profile.cpuid[0] = {0xB, 0, 0, 0};
  config.profile.cpuid[1ull << 32] = {0, 0, c.features_ecx, 0};
  config.profile.cpuid[0x80000000ull << 32] = {0x80000008, 0, 0, 0};
  config.profile.cpuid[0x80000001ull << 32] = {0, 0, 0, c.extended_edx};
  config.profile.msr_writable_bits = c.writable;
  sim::Processor cpu(1, config);
  cpu.ExecuteWrmsr(c.msr, c.value);
  EXPECT_EQ(cpu.faults.size(), c.faults ? 1u : 0u);
  EXPECT_EQ(cpu.Msr(c.msr), c.faults ? c.before : c.value);
}

// Feature bits of CPUID leaf 1 ECX; kXd below is a bit of leaf 0x80000001 EDX instead, so it
// belongs in extended_edx.
constexpr uint32_t kEist = 1u << 7, kMonitor = 1u << 3, kXtpr = 1u << 14;
constexpr uint32_t kXd = 1u << 20;

// Only bits that change are judged: 0x89 over 0x80 changes bits 0 and 3 and passes although
// read-only bit 7 is set in it, while 0 over 0x80 changes bit 7 and faults. In 0x1A0 bit 16 needs
// EIST, bit 18 MONITOR, bit 23 xTPR and bit 34 XD. In the profile rows the mask decides: 0x49
// holds bits 0, 3 and 6, so 0x40 passes, while 0x8 lacks bit 0, so 0x1 faults.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelBitsTest,
    ::testing::Values(
        ModelBitsCase{"FeatureControlReservedBit3", 0x3A, 0x0, 0x8, kVmxSmx, 0, {}, true},
        ModelBitsCase{"FeatureControlReservedBit16", 0x3A, 0x0, 0x10000, kVmxSmx, 0, {}, true},
        ModelBitsCase{"FeatureControlSgxWithoutSgx", 0x3A, 0x0, 0x40000, kVmxSmx, 0, {}, true},
        ModelBitsCase{"MiscEnableFastStringsAndThermal", 0x1A0, 0x80, 0x89, 0, 0, {}, false},
        ModelBitsCase{"MiscEnableReservedBit10", 0x1A0, 0x0, 0x400, 0, 0, {}, true},
        ModelBitsCase{"MiscEnableReservedBit6", 0x1A0, 0x0, 0x40, 0, 0, {}, true},
        ModelBitsCase{"MiscEnableReadOnlyBit7", 0x1A0, 0x80, 0x0, 0, 0, {}, true},
        ModelBitsCase{"MiscEnableEistWithoutEist", 0x1A0, 0x0, 0x10000, 0, 0, {}, true},
        ModelBitsCase{"MiscEnableEistWithEist", 0x1A0, 0x0, 0x110000, kEist, 0, {}, false},
        ModelBitsCase{"MiscEnableMonitorWithoutMonitor", 0x1A0, 0x0, 0x40000, kEist, 0, {}, true},
        ModelBitsCase{"MiscEnableMonitorWithMonitor", 0x1A0, 0x0, 0x40000, kMonitor, 0, {}, false},
        ModelBitsCase{"MiscEnableXtprWithoutXtpr", 0x1A0, 0x0, 0x800000, 0, 0, {}, true},
        ModelBitsCase{"MiscEnableXtprWithXtpr", 0x1A0, 0x0, 0x800000, kXtpr, 0, {}, false},
        ModelBitsCase{"MiscEnableXdWithoutXd", 0x1A0, 0x0, 1ull << 34, 0, 0, {}, true},
        ModelBitsCase{"MiscEnableXdWithXd", 0x1A0, 0x0, 1ull << 34, 0, kXd, {}, false},
        ModelBitsCase{"MiscEnableCpuidLimit", 0x1A0, 0x0, 0x400000, 0, 0, {}, false},
        ModelBitsCase{"ProfileAddsBit6", 0x1A0, 0x0, 0x40, 0, 0, {{0x1A0, 0x49}}, false},
        ModelBitsCase{"ProfileTakesBit0", 0x1A0, 0x0, 0x1, 0, 0, {{0x1A0, 0x8}}, true},
        ModelBitsCase{"ProfileModelsAnotherMsr", 0x1AA, 0x0, 0x2, 0, 0, {{0x1AA, 0x1}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Bit 22 limits the highest standard leaf leaf 0 reports to 2, and bit 34 hides XD from leaf
// 0x80000001; the leaves themselves still answer.
TEST(ModelBits, CpuidLimitAndXdDisableChangeWhatCpuidReports) {
  sim::ProcessorConfig config;
  config.profile.msrs = {{0x1A0, 0x0}};
  config.profile.cpuid[0] = {0xB, 0, 0, 0};
  config.profile.cpuid[0x80000000ull << 32] = {0x80000008, 0, 0, 0};
  config.profile.cpuid[0x80000001ull << 32] = {0, 0, 0, kXd};
  config.profile.cpuid[0xBull << 32] = {1, 2, 0x100, 0};
  sim::Processor cpu(1, config);
  EXPECT_EQ(cpu.Cpuid(0, 0).Eax, 0xBu);
  // The write of bit 34 is accepted because the profile enumerates XD; without kXd above it would
  // fault and the readings below would not change.
  cpu.ExecuteWrmsr(0x1A0, (1ull << 22) | (1ull << 34));
  ASSERT_TRUE(cpu.faults.empty()) << cpu.faults.front().what;
  EXPECT_EQ(cpu.Cpuid(0, 0).Eax, 2u);
  EXPECT_EQ(cpu.Cpuid(0x80000001, 0).Edx & kXd, 0u);
  EXPECT_EQ(cpu.Cpuid(0xB, 0).Ecx, 0x100u);
  // Whether a bit may change has to be judged by the profile's features, not by what CPUID reports
  // at the moment: bit 34 has just hidden XD, and a check against that answer would refuse to
  // clear it again.
  cpu.ExecuteWrmsr(0x1A0, 0);
  EXPECT_TRUE(cpu.faults.empty()) << "the bits are there though CPUID no longer shows them";
  EXPECT_EQ(cpu.Cpuid(0, 0).Eax, 0xBu);
  EXPECT_EQ(cpu.Cpuid(0x80000001, 0).Edx & kXd, kXd);
}

// A power-on value cannot hold a bit whose feature the profile's CPUID does not enumerate.
TEST(ModelBits, ScenarioRefusesAPowerOnBitOfAnAbsentFeature) {
  // 0x10089 sets bits 0, 3, 7 and 16, and bit 16 is the EIST enable. The refusal must come while
  // the scenario is loaded and must name the offending member by its path.
  try {
    test::ScenarioWith(R"({"machine": {"profile": {"msrs": {"0x1A0": "0x10089"}}}})");
    ADD_FAILURE() << "accepted EIST enabled without EIST";
  } catch (const sim::ScenarioError& error) {
    EXPECT_EQ(error.member(), "machine.profile.msrs.0x1A0") << error.what();
  }
  // The same value is accepted once features_ecx has bit 7, EIST: 0xE0 is bits 5, 6 and 7. An
  // exception here would fail the test.
  test::ScenarioWith(
      R"({"machine": {"profile": {"features_ecx": "0xE0", "msrs": {"0x1A0": "0x10089"}}}})");
}

// Banks below the count exist, whatever the profile lists; those at and above it do not.
TEST(MachineCheckBanks, ExistBelowTheCountOnly) {
  sim::ProcessorConfig config;
  // The count is the low byte of 0x179, here 3, and each bank has four registers from 0x400 on.
  // Banks 0 to 2 therefore fill 0x400 to 0x40B, and 0x40C, the first register of bank 3, must be
  // absent though it is listed.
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
  // The control register of bank 0 takes all ones, so the fault count stays at the 1 left by the
  // refused status write.
  cpu.ExecuteWrmsr(0x400, ~0ull);
  EXPECT_EQ(cpu.faults.size(), 1u);
  EXPECT_EQ(cpu.Msr(0x401), 0u);
}

// IA32_MCG_CTL (0x17B) exists exactly where MCG_CAP bit 8 says so.
TEST(MachineCheckBanks, GlobalControlExistsWithCapabilityBit8Only) {
  // Both values give two banks and differ only in bit 8; the profile lists 0x17B each time, so the
  // capability alone decides whether it exists.
  for (uint64_t capability : {0x102ull, 0x2ull}) {
    sim::ProcessorConfig config;
    config.profile.msrs = {{0x179, capability}, {0x17B, 0x0}};
    sim::Processor cpu(1, config);
    EXPECT_EQ(cpu.HasMsr(0x17B), capability == 0x102) << std::hex << capability;
  }
}

// 32 banks of four registers fill 0x400 to 0x47F, and a 33rd (0x21) would start at 0x480, where
// the VMX capability registers begin. The index in the expected path is the position in the
// override list, 0, not the processor number, 1.
TEST(MachineCheckBanks, ScenarioRefusesMoreThanFitBelowTheVmxRegisters) {
  try {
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
