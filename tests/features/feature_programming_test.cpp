// The feature programming on every processor: the S3 MSR table's entries and their order, each
// optional feature as the capabilities and settings decide it, and platform input that claims
// more than a processor has.
#include <gtest/gtest.h>

#include "driver/core/status_codes.h"
#include "driver/features/feature_msrs.h"
#include "driver/platform/platform_cpu_protocol.h"
#include "sim/report/report.h"
#include "tests/features/feature_fixture.h"

namespace {

// Bit 6 of MSR 0x1A0 belongs to the APs' start-up, not to the feature programming.
uint64_t WithoutBit6(uint64_t value) {
  return value & ~uint64_t(1u << 6);
}

class FeatureProgrammingTest : public test::FeatureFixture {};

// Step 1 on the BSP, then on each AP in number order: two base entries, then every bank's
// control before every bank's status.
class MachineCheckEntriesTest : public test::FeatureFixture,
                                public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MachineCheckEntriesTest, EachProcessorAddsTwoPlusTwoEntriesPerBankInNumberOrder) {
  const uint32_t banks = GetParam();
  Program(R"({"machine": {"profile": {"msrs": {"0x179": )" + std::to_string(banks) +
          R"(, "0x1A0": "0x81"}}}, "platform": {"protocol": {"bytes": {"0x79": 1}}}})");
  std::vector<S3MsrTableEntry> expected;
  for (size_t k = 0; k < count(); ++k) {
    const uint32_t apic = machine().processor(k).apic_id();
    expected.push_back({apic, MiscEnableMsr, 0x89});
    expected.push_back({apic, PowerManagementMsr, 0x200000});
    for (uint32_t bank = 0; bank < banks; ++bank) {
      expected.push_back({apic, 0x400 + 4 * bank, ~0ull});
    }
    for (uint32_t bank = 0; bank < banks; ++bank) {
      expected.push_back({apic, 0x401 + 4 * bank, 0});
    }
  }
  std::vector<S3MsrTableEntry> table = Table();
  ASSERT_GE(table.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(test::Value(table[i].ApicId), expected[i].ApicId) << "entry " << i;
    EXPECT_EQ(test::Value(table[i].Msr), expected[i].Msr) << "entry " << i;
    uint64_t value = table[i].Value;
    EXPECT_EQ(table[i].Msr == MiscEnableMsr ? WithoutBit6(value) : value, expected[i].Value)
        << "entry " << i;
  }
  for (size_t k = 0; k < count(); ++k) {
    // APs lose CR4 to the INIT of every wake-up: the later steps find MCE set again.
    EXPECT_NE(machine().processor(k).cr4 & (1u << 6), 0u) << "processor " << k;
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(Banks, MachineCheckEntriesTest, ::testing::Values(0u, 3u, 8u));

// Without the setting, or with a platform record that claims machine checks for a processor
// whose CPUID has neither MCE nor MCA, no bank is touched and CR4.MCE stays clear.
class MachineCheckOffTest : public test::FeatureFixture,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(MachineCheckOffTest, TouchesNoBank) {
  Program(GetParam());
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ(WritesOf(k, 0x400) + WritesOf(k, 0x401), 0u) << "processor " << k;
    EXPECT_EQ(machine().processor(k).cr4 & (1u << 6), 0u) << "processor " << k;
    EXPECT_EQ(EntriesOf(k).size(), 3u) << "0x1A0 and 0x1AA in step 1, 0x1A0 in step 4";
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineCheckOffTest,
    ::testing::Values(R"({})", R"({"machine": {"profile": {"features_edx": "0x178BBB7F"}},
                                   "platform": {"protocol": {"bytes": {"0x79": 1}}}})"));

// Step 4 runs on the APs first and on the BSP last: its final 0x1A0 entries say so.
TEST_F(FeatureProgrammingTest, MiscEnableEntriesAreBspFirstInStepOneAndBspLastInStepFour) {
  Program();
  std::vector<uint32_t> order;
  for (const S3MsrTableEntry& entry : Table()) {
    if (entry.Msr == MiscEnableMsr) {
      order.push_back(test::Value(entry.ApicId));
    }
  }
  std::vector<uint32_t> expected;
  for (size_t k = 0; k < count(); ++k) {
    expected.push_back(machine().processor(k).apic_id());
  }
  for (size_t k = 1; k < count(); ++k) {
    expected.push_back(machine().processor(k).apic_id());
  }
  expected.push_back(machine().processor(0).apic_id());
  EXPECT_EQ(order, expected);
  EXPECT_EQ(Table().size(), 3 * count()) << "nothing else is enabled by the default settings";
}

// The default platform offers 0x001, 0x002, 0x004, 0x008, 0x040 and 0x400 and every processor has
// VMX and SMX; 0x010 and 0x020 are always capable, 0x200 is not offered. EIST (0x008) and XD
// (0x004) count only where CPUID enumerates them, which the default profile does not.
struct CapabilityCase {
  const char* name;
  std::string overrides;
  uint64_t mask;
};

class CapabilityTest : public test::FeatureFixture,
                       public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, PublishesTheCapabilitiesEveryProcessorShares) {
  Program(GetParam().overrides);
  EXPECT_EQ(FeatureCapabilityMask, GetParam().mask);
  uint64_t published = 0;
  std::memcpy(&published,
              static_cast<uint8_t*>(PlatformCpuProtocol) + PlatformFeatureCapabilityMaskOffset,
              sizeof published);
  EXPECT_EQ(published, GetParam().mask);
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilityTest,
    ::testing::Values(
        CapabilityCase{"DefaultProfileHasNeitherEistNorXd", "{}", 0x473},
        CapabilityCase{"ProfileWithEveryFeature",
                       std::string(R"({"machine": {"profile": {)") + test::kAllMiscEnableFeatures +
                           "}}}",
                       0x47F},
        CapabilityCase{
            "OneApWithoutXd",
            std::string(R"({"machine": {"profile": {)") + test::kAllMiscEnableFeatures +
                R"(}, "processor_overrides": [{"processor": 5, "profile": {"cpuid": {"0x80000001": [0, 0, 0, 0]}}}]}})",
            0x47B},
        // An earlier phase that set XD disable hides XD from CPUID; the bit is there all the same.
        CapabilityCase{"XdDisabledBeforeTheBoot",
                       std::string(R"({"machine": {"profile": {)") + test::kAllMiscEnableFeatures +
                           R"(, "msrs": {"0x1A0": "0x400000089"}}}})",
                       0x47F}),
    [](const auto& info) { return std::string(info.param.name); });

// The default profile's CPUID enumerates neither EIST, MONITOR, xTPR nor XD, and its family is not
// 0x0F: whatever the settings, the boot writes none of their bits of MSR 0x1A0.
TEST_F(FeatureProgrammingTest, EveryMiscEnableSettingOnTouchesOnlyBitsTheProcessorHas) {
  Program(R"({"platform": {"protocol": {"bytes": {"0x71": 1, "0x6B": 1, "0x7E": 1, "0x7F": 1,
                                                  "0x78": 1, "0x21": 1, "0x20": 0}}}})");
  for (size_t k = 0; k < count(); ++k) {
    for (const sim::MsrWrite& write : machine().processor(k).msr_writes) {
      if (write.index == MiscEnableMsr) {
        EXPECT_EQ(write.value & ~uint64_t(0x400089), 0u) << "processor " << k;
      }
    }
  }
  ExpectNoFaults();
}

// The same settings on a processor that has every feature set each bit.
TEST_F(FeatureProgrammingTest, EveryMiscEnableSettingOnSetsTheBitsTheProcessorHas) {
  Program(std::string(R"({"machine": {"profile": {)") + test::kAllMiscEnableFeatures +
          R"(}}, "platform": {"protocol": {"bytes": {"0x71": 1, "0x7E": 1, "0x7F": 1,
                                                      "0x78": 1, "0x21": 1}}}})");
  for (size_t k = 0; k < count(); ++k) {
    // 0, 3, 16, 18, 20, 22, 23; 34 set as XD is not allowed.
    EXPECT_EQ(Msr(k, MiscEnableMsr), 0x400D50089u) << "processor " << k;
  }
  ExpectNoFaults();
}

// Bit 3 of the feature-control register is reserved: the platform's setting for it is not
// written, reported once as ignored, and its request for the lock still holds.
TEST_F(FeatureProgrammingTest, FeatureControlBit3SettingIsIgnoredAndReportedOnce) {
  Program(R"({"platform": {"platform_cpu_info": {"fields": {"FeatureControlBit3": 1}}}})");
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ(Msr(k, FeatureControlMsr), 0x1u) << "processor " << k;
    EXPECT_EQ(RecordedValues(k, FeatureControlMsr), (std::vector<uint64_t>{0x1}));
  }
  size_t reports = 0;
  for (const sim::RecordedStatusCode& code : session_->firmware().status_codes) {
    if (code.value == CpuSettingIgnored) {
      reports++;
      EXPECT_EQ(code.type, CpuErrorMinor);
      ASSERT_EQ(code.data.size(), 24u);
      uint32_t offset = 0;
      std::memcpy(&offset, code.data.data() + 20, sizeof offset);
      EXPECT_EQ(offset, 0x105u);
    }
  }
  EXPECT_EQ(reports, 1u);
  ExpectNoFaults();
}

// A processor whose feature-control register an earlier phase locked (a warm reset keeps the lock)
// is not written; the table records what it holds, lock bit and all, once: a second locked entry
// would fault on replay.
class PreLockedFeatureControlTest : public test::FeatureFixture,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(PreLockedFeatureControlTest, IsRecordedNotWritten) {
  const bool lock_requested = GetParam();
  Program(std::string(R"({"machine": {"processor_overrides": [
      {"processor": 3, "profile": {"msrs": {"0x3A": "0x5"}}}]},
      "platform": {"protocol": {"bytes": {"0x68": )") +
          (lock_requested ? "1" : "0") + "}}}}");
  EXPECT_EQ(WritesOf(3, FeatureControlMsr), 0u);
  EXPECT_EQ(Msr(3, FeatureControlMsr), 0x5u);
  EXPECT_EQ(RecordedValues(3, FeatureControlMsr), std::vector<uint64_t>{0x5});
  for (size_t k : {0, 1, 7}) {
    EXPECT_EQ(Msr(k, FeatureControlMsr), lock_requested ? 1u : 0u) << "processor " << k;
    EXPECT_EQ(RecordedValues(k, FeatureControlMsr),
              (lock_requested ? std::vector<uint64_t>{0x1} : std::vector<uint64_t>{}));
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(LockRequest, PreLockedFeatureControlTest, ::testing::Bool());

// Setting 0x001 requests the lock even with the lock-request byte 0, and turns bits 1 and 8-15 on.
TEST_F(FeatureProgrammingTest, LockFeatureSettingLocksEveryProcessor) {
  Program(R"({"platform": {"protocol": {"bytes": {"0x75": 1, "0x68": 0}}}})");
  EXPECT_TRUE(FeatureLockRequest);
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ(Msr(k, FeatureControlMsr), 0xFF03u) << "processor " << k;
    EXPECT_EQ(RecordedValues(k, FeatureControlMsr), (std::vector<uint64_t>{0xFF02, 0xFF03}));
  }
  ExpectNoFaults();
}

// A platform record that offers the lock feature for a processor without SMX: that processor's
// bits 1 and 8-15 do not exist, so no processor gets them; the lock itself still comes.
TEST_F(FeatureProgrammingTest, LockFeatureOnAProcessorWithoutSmxLeavesItsBitsAlone) {
  Program(R"({"machine": {"processor_overrides": [
      {"processor": 2, "profile": {"features_ecx": "0x20"}}]},
      "platform": {"protocol": {"bytes": {"0x75": 1}}}})");
  EXPECT_EQ(FeatureCapabilityMask & FeatureControlLock, 0u);
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ(Msr(k, FeatureControlMsr), 0x1u) << "processor " << k;
  }
  ExpectNoFaults();
}

// One AP that cannot enter x2APIC mode keeps every processor in xAPIC mode.
class X2ApicCapabilityTest : public test::FeatureFixture,
                             public ::testing::WithParamInterface<bool> {};

TEST_P(X2ApicCapabilityTest, EveryProcessorOrNone) {
  const bool one_lacks = GetParam();
  Program(std::string(R"({"machine": {"profile": {"x2apic_capable": true},
      "processor_overrides": [{"processor": 5, "profile": {"x2apic_capable": )") +
          (one_lacks ? "false" : "true") + R"(}}]},
      "platform": {"platform_cpu_info": {"fields": {"Capable200": 1}}}})");
  EXPECT_EQ((FeatureCapabilityMask & FeatureX2Apic) != 0, !one_lacks);
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ((Msr(k, 0x1B) & (1u << 10)) != 0, !one_lacks) << "processor " << k;
    // x2APIC mode has no companion bit: bit 10 of MSR 0x1A0 is reserved and never written.
    EXPECT_EQ(Msr(k, MiscEnableMsr) & (1u << 10), 0u) << "processor " << k;
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(OneApLacksX2Apic, X2ApicCapabilityTest, ::testing::Bool());

struct CStateCase {
  const char* name;
  uint32_t max_c_state; // PlatformCpuInfo byte 0xE6
  uint32_t limit;       // protocol byte 0x6F, CStateLimit
  uint32_t allowed;     // protocol byte 0x6C
  uint32_t variant;     // PlatformCpuInfo VariantCode
  uint64_t initial_e2;  // MSR 0xE2 at power-on
  bool e2_written;
  bool e4_written;
  uint64_t final_e2;
};

class CStateTest : public test::FeatureFixture, public ::testing::WithParamInterface<CStateCase> {};

TEST_P(CStateTest, ConfiguresWhatThePlatformAllows) {
  const CStateCase& c = GetParam();
  char overrides[512];
  std::snprintf(overrides, sizeof overrides,
                R"({"machine": {"profile": {"msrs": {"0xE2": %llu}}},
                    "platform": {"platform_cpu_info": {"fields": {"MaxCState": %u,
                                                                  "VariantCode": %u}},
                                 "protocol": {"bytes": {"0x6F": %u, "0x6C": %u},
                                              "dwords": {"0x98": "0x500"}}}})",
                static_cast<unsigned long long>(c.initial_e2), c.max_c_state, c.variant, c.limit,
                c.allowed);
  Program(overrides);
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ(Msr(k, CStateConfigMsr), c.final_e2) << "processor " << k;
    EXPECT_EQ(RecordedValues(k, CStateConfigMsr),
              (c.e2_written ? std::vector<uint64_t>{c.final_e2} : std::vector<uint64_t>{}));
    EXPECT_EQ(WritesOf(k, CStateConfigMsr), c.e2_written ? 1u : 0u);
    EXPECT_EQ(RecordedValues(k, CStateIoBaseMsr),
              (c.e4_written ? std::vector<uint64_t>{0x20500} : std::vector<uint64_t>{}));
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CStateTest,
    ::testing::Values(
        CStateCase{"OnlyC1IsNotCapable", 1, 5, 1, 0, 0, false, false, 0},
        CStateCase{"NotAllowed", 3, 5, 0, 0, 0, false, false, 0},
        CStateCase{"LimitLoweredToThePlatformsDeepest", 3, 5, 1, 0, 0, true, true, 0x403},
        CStateCase{"LimitWithinThePlatformsDeepest", 6, 5, 1, 0, 0, true, true, 0x405},
        CStateCase{"LimitAboveSevenTakenAsSeven", 255, 0x1F, 1, 0, 0x8, true, true, 0x40F},
        CStateCase{"VariantNineSetsBitSeven", 3, 2, 1, 9, 0x70, true, true, 0x482},
        CStateCase{"LockedConfigurationIsLeftAlone", 3, 2, 1, 0, 0x8000, false, true, 0x8000}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bit25Case {
  const char* name;
  uint32_t byte_6c;
  uint32_t byte_70;
  bool on;
};

class Bit25Test : public test::FeatureFixture, public ::testing::WithParamInterface<Bit25Case> {};

// Bit 25 of MSR 0x1A0 needs both setting bytes; one zero byte switches it off everywhere.
TEST_P(Bit25Test, NeedsBothSettingBytes) {
  const Bit25Case& c = GetParam();
  Program(std::string(R"({"machine": {"profile": {"msrs": {"0x1A0": "0x2850089"}, )") +
          test::kAllMiscEnableFeatures + R"(}},
             "platform": {"protocol": {"bytes": {"0x6C": )" +
          std::to_string(c.byte_6c) + R"(, "0x70": )" + std::to_string(c.byte_70) + "}}}}");
  for (size_t k = 0; k < count(); ++k) {
    EXPECT_EQ((Msr(k, MiscEnableMsr) & (1u << 25)) != 0, c.on) << "processor " << k;
    EXPECT_EQ((RecordedValues(k, MiscEnableMsr).back() & (1u << 25)) != 0, c.on);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Bit25Test,
                         ::testing::Values(Bit25Case{"BothSet", 1, 1, true},
                                           Bit25Case{"FirstZero", 0, 1, false},
                                           Bit25Case{"SecondZero", 1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The features that live in MSR 0x1A0, on and off. Bit 3 is always set, bit 22 follows the
// default platform's byte 0x21.

TEST_F(FeatureProgrammingTest, MiscEnableFeaturesOnSetTheirBits) {
  Program(std::string(R"({"machine": {"profile": {"msrs": {"0x1A0": "0x0"}, )") +
          test::kAllMiscEnableFeatures + R"(}},
             "platform": {"protocol": {"bytes": {"0x71": 1, "0x9D": 1, "0x6B": 1}}}})");
  for (size_t k = 0; k < count(); ++k) {
    // 16 then 20 for speed step, 17, and 34 left clear as execute-disable is on.
    EXPECT_EQ(WithoutBit6(Msr(k, MiscEnableMsr)),
              (1ull << 3) | (1ull << 16) | (1ull << 17) | (1ull << 20) | (1ull << 22))
        << "processor " << k;
  }
}

TEST_F(FeatureProgrammingTest, MiscEnableFeaturesOffClearTheirBits) {
  Program(std::string(R"({"machine": {"profile": {"msrs": {"0x1A0": "0x130008"}, )") +
          test::kAllMiscEnableFeatures + "}}}");
  for (size_t k = 0; k < count(); ++k) {
    // 16 and 17 cleared, 34 set; speed step off leaves 20 as it was.
    EXPECT_EQ(WithoutBit6(Msr(k, MiscEnableMsr)),
              (1ull << 3) | (1ull << 20) | (1ull << 22) | (1ull << 34))
        << "processor " << k;
  }
}

// 64 processors with 10 banks each need more than 1024 entries: the table stops at its room,
// the MTRR table behind it is untouched, and the loss is reported once.
TEST_F(FeatureProgrammingTest, FullTableNeverReachesTheMtrrTableAndReportsTheLoss) {
  Program(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                       "threads_per_core": 2},
                          "profile": {"msrs": {"0x179": 10}}},
             "platform": {"protocol": {"bytes": {"0x79": 1}, "processor_counts": [4, 8, 2, 1]}}})");
  ASSERT_EQ(count(), 64u);
  MpSystemDataRecord* record = MpRecord();

  const uint32_t per_processor = 2 + 2 * 10 + 1;
  EXPECT_EQ(test::Value(record->S3MsrTableCount), S3MsrTableEntryCount);
  EXPECT_EQ(S3MsrTableLostEntries, 64 * per_processor - S3MsrTableEntryCount);
  // The MTRR table written after the feature programming holds the BSP's MTRRs, entry by entry.
  size_t mtrr_entries = 0;
  for (; mtrr_entries < S3MtrrTableEntryCount; ++mtrr_entries) {
    const uint8_t* bytes = record->S3MtrrTable + mtrr_entries * S3TableEntrySize;
    uint32_t msr;
    uint64_t value;
    std::memcpy(&msr, bytes, sizeof msr);
    std::memcpy(&value, bytes + 8, sizeof value);
    if (msr == 0) {
      break;
    }
    EXPECT_EQ(value, Msr(0, msr)) << "MTRR " << std::hex << msr;
  }
  EXPECT_GT(mtrr_entries, 0u);
  // Step 1 fills the table with 46 whole processors, then processor 46's base and bank controls;
  // the miscellaneous-enable entries of step 4 take the place of bank entries, the BSP's last.
  std::vector<S3MsrTableEntry> table = Table();
  EXPECT_EQ(test::Value(table.back().ApicId), machine().processor(0).apic_id());
  EXPECT_EQ(test::Value(table.back().Msr), MiscEnableMsr);
  EXPECT_EQ(test::Value(S3MsrTableFirstLost.ApicId), machine().processor(46).apic_id());
  EXPECT_EQ(test::Value(S3MsrTableFirstLost.Msr), 0x401u);

  std::vector<sim::RecordedStatusCode> full;
  for (const sim::RecordedStatusCode& code : session_->firmware().status_codes) {
    if (code.value == CpuS3MsrTableFull) {
      full.push_back(code);
    }
  }
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].type, CpuErrorMajor);
  EXPECT_EQ(full[0].processor, 0u);
  ASSERT_EQ(full[0].data.size(), StatusCodeDataHeaderSize + S3MsrTableFullDataSize);
  uint32_t lost[3];
  std::memcpy(lost, full[0].data.data() + StatusCodeDataHeaderSize, sizeof lost);
  EXPECT_EQ(lost[0], S3MsrTableLostEntries);
  EXPECT_EQ(lost[1], machine().processor(46).apic_id());
  EXPECT_EQ(lost[2], 0x401u);
  ExpectNoFaults();
}

// A table with room reports nothing.
TEST_F(FeatureProgrammingTest, TableWithRoomReportsNoLoss) {
  Program(R"({"platform": {"protocol": {"bytes": {"0x79": 1}}}})");
  EXPECT_EQ(S3MsrTableLostEntries, 0u);
  for (const sim::RecordedStatusCode& code : session_->firmware().status_codes) {
    EXPECT_NE(code.value, CpuS3MsrTableFull);
  }
}

} // namespace

// The third-level cache disable bit (bit 6 of MSR 0x1A0) exists on family 0x0F only, and is
// programmed where the platform's descriptors name a third-level cache: 0x2C is a first-level
// data cache, 0x22 a third-level one. Elsewhere no processor writes the bit.
struct ThirdLevelCase {
  const char* name;
  const char* signature;
  const char* descriptors;
  bool programmed;
};

class ThirdLevelCacheTest : public test::FeatureFixture,
                            public ::testing::WithParamInterface<ThirdLevelCase> {};

TEST_P(ThirdLevelCacheTest, BitSixOnlyWithAThirdLevelCacheOnFamilyFifteen) {
  const ThirdLevelCase& c = GetParam();
  Program(std::string(R"({"machine": {"profile": {"signature": ")") + c.signature +
          R"(", "msr_writable_bits": {"0x1A0": "0x400D50049"}}},
             "platform": {"platform_cpu_info": {"fields": {"CacheDescriptors": )" +
          c.descriptors + "}}}}");
  for (size_t k = 1; k < count(); ++k) {
    const bool primary_thread = (machine().processor(k).apic_id() & 1) == 0;
    EXPECT_EQ((Msr(k, MiscEnableMsr) & (1u << 6)) != 0, c.programmed && primary_thread)
        << "processor " << k;
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThirdLevelCacheTest,
    ::testing::Values(ThirdLevelCase{"FirstLevelDescriptorIsNoThirdLevelCache", "0x00000F41",
                                     R"(["0x2C", "0x30", "0x40"])", false},
                      ThirdLevelCase{"ThirdLevelDescriptorOnFamilyFifteen", "0x00000F41",
                                     R"(["0x2C", "0x22"])", true},
                      ThirdLevelCase{"ThirdLevelDescriptorOnFamilySix", "0x000A0671",
                                     R"(["0x2C", "0x22"])", false}),
    [](const auto& info) { return std::string(info.param.name); });

// 64 processors with 10 banks and the lock feature on need 1600 entries: whatever is lost, every
// processor keeps its feature-control entries (unlocked, then locked) and both its
// miscellaneous-enable entries, in the order it made them, so that its replay takes no #GP.
TEST_F(FeatureProgrammingTest, FullTableNeverLosesFeatureControlOrMiscEnableEntries) {
  Program(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 8,
                                       "threads_per_core": 2},
                          "profile": {"msrs": {"0x179": 10}}},
             "platform": {"protocol": {"bytes": {"0x79": 1, "0x75": 1},
                                       "processor_counts": [4, 8, 2, 1]}}})");
  ASSERT_EQ(count(), 64u);
  EXPECT_EQ(S3MsrTableLostEntries, 64u * (2 + 2 * 10 + 1 + 2) - S3MsrTableEntryCount);
  for (size_t k = 0; k < count(); ++k) {
    SCOPED_TRACE("processor " + std::to_string(k));
    EXPECT_EQ(RecordedValues(k, FeatureControlMsr), (std::vector<uint64_t>{0xFF02, 0xFF03}));
    EXPECT_EQ(RecordedValues(k, MiscEnableMsr).size(), 2u);
    const sim::Processor& booted = machine().processor(k);
    sim::ProcessorConfig config{booted.apic_id(), booted.package(), booted.profile()};
    sim::Processor resumed(uint32_t(k), config);
    for (const auto& [msr, value] : EntriesOf(k)) {
      resumed.ExecuteWrmsr(msr, value);
    }
    EXPECT_TRUE(resumed.faults.empty());
    EXPECT_EQ(resumed.Msr(FeatureControlMsr), booted.Msr(FeatureControlMsr));
    EXPECT_EQ(resumed.Msr(MiscEnableMsr), booted.Msr(MiscEnableMsr));
  }
  ExpectNoFaults();
}

// A bank that still holds an error from before this boot is reported before its status is
// cleared: its bank and status, and its address and misc only where the status says they are
// valid; uncorrected errors as major, corrected ones as minor errors.
struct HeldErrorCase {
  const char* name;
  const char* status;
  uint32_t value;
  uint32_t type;
  uint64_t address, misc;
};

class HeldMachineCheckTest : public test::FeatureFixture,
                             public ::testing::WithParamInterface<HeldErrorCase> {};

TEST_P(HeldMachineCheckTest, IsReportedBeforeItIsCleared) {
  const HeldErrorCase& c = GetParam();
  Program(std::string(R"({"machine": {"profile": {"msrs": {"0x179": 3}},
      "processor_overrides": [{"processor": 2, "profile": {"msrs": {"0x405": ")") +
          c.status + R"(", "0x406": "0x12345000", "0x407": "0x86"}}}]},
      "platform": {"protocol": {"bytes": {"0x79": 1}}}})");
  std::vector<const sim::RecordedStatusCode*> held;
  for (const sim::RecordedStatusCode& code : session_->firmware().status_codes) {
    if (code.value == 0x0001100B || code.value == 0x0001100C) {
      held.push_back(&code);
    }
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]->value, c.value);
  EXPECT_EQ(held[0]->type, c.type);
  EXPECT_EQ(held[0]->instance, 2u);
  ASSERT_EQ(held[0]->data.size(), 48u);
  uint32_t bank = 0;
  uint64_t fields[3] = {};
  std::memcpy(&bank, held[0]->data.data() + 20, sizeof bank);
  std::memcpy(fields, held[0]->data.data() + 24, sizeof fields);
  EXPECT_EQ(bank, 1u);
  EXPECT_EQ(fields[0], std::stoull(c.status, nullptr, 16));
  EXPECT_EQ(fields[1], c.address);
  EXPECT_EQ(fields[2], c.misc);
  EXPECT_EQ(Msr(2, 0x405), 0u) << "cleared after the report";
  nlohmann::json report = sim::BuildReport(*session_);
  ASSERT_EQ(report["machine_check_status_codes"].size(), 1u);
  EXPECT_EQ(report["machine_check_status_codes"][0]["bank"], 1);
  EXPECT_EQ(report["machine_check_banks_not_kept"], 0);
  EXPECT_NE(sim::RenderTextReport(report).find("cpu 2  bank 1"), std::string::npos);
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldMachineCheckTest,
    ::testing::Values(HeldErrorCase{"UncorrectedWithAddressAndMisc", "0xAC00000000000123",
                                    0x0001100C, CpuErrorMajor, 0x12345000, 0x86},
                      HeldErrorCase{"CorrectedWithoutAddressOrMisc", "0x8000000000000045",
                                    0x0001100B, CpuErrorMinor, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// IA32_MCG_CTL is written (and recorded) where MCG_CAP bit 8 says it exists; bank 0's control is
// left alone on family 6 before model 0x1A.
struct GlobalControlCase {
  const char* name;
  const char* capability;
  const char* signature;
  bool global_control;
  bool bank_zero_control;
};

class MachineCheckControlTest : public test::FeatureFixture,
                                public ::testing::WithParamInterface<GlobalControlCase> {};

TEST_P(MachineCheckControlTest, WritesTheControlsTheProcessorHas) {
  const GlobalControlCase& c = GetParam();
  Program(std::string(R"({"machine": {"profile": {"signature": ")") + c.signature +
          R"(", "msrs": {"0x179": ")" + c.capability + R"("}}},
      "platform": {"protocol": {"bytes": {"0x79": 1}}}})");
  for (size_t k = 0; k < count(); ++k) {
    SCOPED_TRACE("processor " + std::to_string(k));
    EXPECT_EQ(RecordedValues(k, 0x17B),
              c.global_control ? std::vector<uint64_t>{~0ull} : std::vector<uint64_t>{});
    EXPECT_EQ(WritesOf(k, 0x400), c.bank_zero_control ? 1u : 0u);
    EXPECT_EQ(WritesOf(k, 0x404), 1u);
  }
  ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MachineCheckControlTest,
    ::testing::Values(GlobalControlCase{"GlobalControlPresent", "0x108", "0x000A0671", true, true},
                      GlobalControlCase{"NoGlobalControl", "0x8", "0x000A0671", false, true},
                      GlobalControlCase{"FamilySixBeforeModel1A", "0x108", "0x00010676", true,
                                        false},
                      GlobalControlCase{"FamilySixModel1A", "0x8", "0x000106A5", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// More valid banks than the driver keeps: the first 64 are reported, the others counted.
TEST_F(FeatureProgrammingTest, ValidBanksPastTheRoomAreCounted) {
  Program(R"({"machine": {"profile": {"msrs": {"0x179": 9, "0x401": "0x8000000000000001",
                                                 "0x405": "0x8000000000000001",
                                                 "0x409": "0x8000000000000001",
                                                 "0x40D": "0x8000000000000001",
                                                 "0x411": "0x8000000000000001",
                                                 "0x415": "0x8000000000000001",
                                                 "0x419": "0x8000000000000001",
                                                 "0x41D": "0x8000000000000001",
                                                 "0x421": "0x8000000000000001"}}},
             "platform": {"protocol": {"bytes": {"0x79": 1}}}})");
  nlohmann::json report = sim::BuildReport(*session_);
  EXPECT_EQ(report["machine_check_status_codes"].size(), 64u);
  EXPECT_EQ(report["machine_check_banks_not_kept"], 8 * 9 - 64);
  ExpectNoFaults();
}
