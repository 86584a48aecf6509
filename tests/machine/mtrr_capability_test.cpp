// A processor's MTRRs as its capability register (MTRRCAP, 0xFE) describes them: the register is
// read-only, the variable pairs at and above VCNT and the fixed ranges without the FIX bit do not
// exist whatever a profile lists, and without the WC bit no MTRR takes the WC type.
#include <gtest/gtest.h>

#include "sim/machine/machine.h"
#include "sim/machine/mtrr_model.h"

namespace sim {
namespace {

constexpr uint64_t kFix = 1ull << 8, kWc = 1ull << 10;

// A profile listing every fixed range and 20 pairs, whatever the capability says.
ProcessorConfig Listing(uint32_t vcnt, std::optional<uint64_t> capability) {
  ProcessorConfig config;
  config.profile.variable_mtrr_count = vcnt;
  if (capability) {
    config.profile.msrs[kMtrrCapMsr] = *capability;
  }
  for (uint32_t msr = 0x200; msr < 0x228; ++msr) {
    config.profile.msrs[msr] = 0;
  }
  for (const FixedMtrrRange& range : kFixedMtrrRanges) {
    config.profile.msrs[range.msr] = 0x0606060606060606;
  }
  config.profile.msrs[kMtrrDefTypeMsr] = 0xC06;
  return config;
}

TEST(MtrrCapability, IsReadOnly) {
  Processor cpu(0, Listing(8, std::nullopt));
  cpu.ExecuteWrmsr(kMtrrCapMsr, 0x50A);
  ASSERT_EQ(cpu.faults.size(), 1u);
  EXPECT_EQ(cpu.faults[0].vector, 13);
  EXPECT_EQ(cpu.Msr(kMtrrCapMsr), 0x508u);
  EXPECT_TRUE(cpu.msr_writes.empty());
}

TEST(MtrrCapability, PairsAtAndAboveVcntDoNotExistWhateverTheProfileLists) {
  for (uint32_t vcnt : {0u, 2u, 8u, 10u}) {
    Processor cpu(0, Listing(vcnt, std::nullopt));
    for (uint32_t pair = 0; pair < 20; ++pair) {
      for (uint32_t msr : {0x200 + 2 * pair, 0x201 + 2 * pair}) {
        size_t faults_before = cpu.faults.size();
        cpu.ExecuteRdmsr(msr);
        cpu.ExecuteWrmsr(msr, 0);
        EXPECT_EQ(cpu.faults.size() - faults_before, pair < vcnt ? 0u : 2u)
            << "VCNT " << vcnt << " MSR " << std::hex << msr;
      }
    }
    EXPECT_EQ(*cpu.Msr(kMtrrCapMsr) & 0xFF, vcnt);
  }
}

TEST(MtrrCapability, WithoutFixBitThereAreNoFixedRangeRegisters) {
  for (bool fix : {true, false}) {
    Processor cpu(0, Listing(8, fix ? kFix | kWc : kWc));
    for (const FixedMtrrRange& range : kFixedMtrrRanges) {
      EXPECT_EQ(cpu.HasMsr(range.msr), fix) << std::hex << range.msr;
      cpu.ExecuteRdmsr(range.msr);
    }
    EXPECT_EQ(cpu.faults.size(), fix ? 0u : kFixedMtrrRanges.size());
    // The default-type register and the pairs are there either way.
    EXPECT_TRUE(cpu.HasMsr(kMtrrDefTypeMsr));
    EXPECT_TRUE(cpu.HasMsr(0x20F));
    MtrrState state = ReadMtrrState(cpu);
    EXPECT_EQ(state.fixed_supported, fix);
  }
}

TEST(MtrrCapability, WithoutWcBitNoMtrrTakesWriteCombining) {
  struct Write {
    uint32_t msr;
    uint64_t value;
  };
  const Write wc_writes[] = {
      {0x200, 0x80000000 | 1},      // variable base of type WC
      {0x250, 0x0606060606060106},  // one fixed sub-range WC
      {kMtrrDefTypeMsr, 0xC00 | 1}, // default type WC
  };
  for (bool wc : {true, false}) {
    Processor cpu(0, Listing(8, wc ? kFix | kWc : kFix));
    for (const Write& write : wc_writes) {
      cpu.ExecuteWrmsr(write.msr, write.value);
      EXPECT_EQ(cpu.Msr(write.msr) == write.value, wc) << std::hex << write.msr;
    }
    EXPECT_EQ(cpu.faults.size(), wc ? 0u : std::size(wc_writes));
    // Every other type stays accepted.
    cpu.ExecuteWrmsr(0x202, 0x80000000 | 6);
    cpu.ExecuteWrmsr(0x250, 0x0504060004050600);
    EXPECT_EQ(cpu.faults.size(), wc ? 0u : std::size(wc_writes));
  }
}

TEST(MtrrCapability, MorePairsThanFitBelowTheFixedRangesIsNoProcessor) {
  EXPECT_NO_THROW(Processor(0, Listing(40, std::nullopt)));
  EXPECT_THROW(Processor(0, Listing(41, std::nullopt)), std::invalid_argument);
}

} // namespace
} // namespace sim
