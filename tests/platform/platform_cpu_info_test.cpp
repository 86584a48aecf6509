// Where PlatformCpuInfo comes from, and the checked readings of its untrusted fields.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/platform/platform_cpu_info.h"
#include "driver/uefi/guids.h"
#include "driver/uefi/hob.h"
#include "sim/firmware/hob_list.h"
#include "sim/report/report.h"
#include "tests/support/scenario_fixture.h"

namespace {

const uint8_t* RecordBytes() {
  return reinterpret_cast<const uint8_t*>(&PlatformCpuInfo);
}

// A record of `size` bytes whose byte i is (i % 251) + 1 (never 0), from the given sources.
std::string SourcesScenario(const std::string& source, size_t size, const std::string& hex = "") {
  std::string bytes = hex;
  if (bytes.empty()) {
    static const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < size; i++) {
      uint8_t value = uint8_t(i % 251 + 1);
      bytes += digits[value >> 4];
      bytes += digits[value & 15];
    }
  }
  return R"({"platform": {"platform_cpu_info": {"source": ")" + source + R"(", "size": )" +
         std::to_string(size) + R"(, "fields": {}, "bytes": ")" + bytes + R"("}}})";
}

size_t CountNonZero(size_t from, size_t to) {
  size_t count = 0;
  for (size_t i = from; i < to; i++) {
    count += RecordBytes()[i] != 0;
  }
  return count;
}

struct SourceCase {
  const char* name;
  const char* source;
  size_t size;
  const char* reported_source;
  size_t filled; // leading bytes that carry the source's data; the rest must be zero
};

class PlatformCpuInfoSource : public testing::TestWithParam<SourceCase> {};

TEST_P(PlatformCpuInfoSource, RecordIsFilledFromTheRightSource) {
  const SourceCase& c = GetParam();
  sim::Session session(test::ScenarioWith(SourcesScenario(c.source, c.size)));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(sim::PlatformCpuInfoSource(session), c.reported_source);
  for (size_t i = 0; i < c.filled; i++) {
    ASSERT_EQ(RecordBytes()[i], uint8_t(i % 251 + 1)) << "byte " << i;
  }
  EXPECT_EQ(CountNonZero(c.filled, PlatformCpuInfoSize), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PlatformCpuInfoSource,
    testing::Values(SourceCase{"Variable", "variable", 272, "variable", 272},
                    SourceCase{"Hob", "hob", 272, "hob", 272},
                    SourceCase{"Neither", "none", 272, "none", 0},
                    SourceCase{"HundredByteVariable", "variable", 100, "variable", 100},
                    SourceCase{"VariableTooLongIsNotUsed", "variable", 300, "none", 0},
                    SourceCase{"ShortHobGivesWhatItHas", "hob", 40, "hob", 40},
                    SourceCase{"LongHobGivesTheRecordSize", "hob", 400, "hob", 272}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformCpuInfoSources, VariableOver272BytesFallsBackToTheHob) {
  // The variable holds 300 bytes of 0x11, the HOB the default record; only the HOB can be used.
  std::string overrides =
      R"({"platform": {"platform_cpu_info": {"source": "both", "size": 300,
          "bytes": ")" +
      std::string(600, '1') + R"("}}})";
  sim::Scenario scenario = test::ScenarioWith(overrides);
  scenario.firmware.hob_platform_cpu_info.assign(272, 0x5A);
  sim::Session session(scenario);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(sim::PlatformCpuInfoSource(session), "hob");
  EXPECT_EQ(RecordBytes()[0], 0x5A);
  EXPECT_EQ(RecordBytes()[271], 0x5A);
}

TEST(PlatformCpuInfoSources, VariableWinsOverTheHob) {
  sim::Scenario scenario = test::ScenarioWith(SourcesScenario("variable", 272));
  scenario.firmware.hob_platform_cpu_info.assign(272, 0x5A);
  sim::Session session(scenario);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(sim::PlatformCpuInfoSource(session), "variable");
  EXPECT_EQ(RecordBytes()[0], 1);
  EXPECT_EQ(RecordBytes()[100], uint8_t(100 % 251 + 1));
}

TEST(PlatformCpuInfoSources, HobIgnoredWithoutAHobList) {
  sim::Scenario scenario =
      test::ScenarioWith(R"({"platform": {"platform_cpu_info": {"source": "hob"}},
                             "firmware": {"hob_list": false}})");
  sim::Session session(scenario);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(CountNonZero(0, PlatformCpuInfoSize), 0u);
}

void SetHobLength(uint8_t* hob, uint16_t length) {
  std::memcpy(hob + offsetof(EFI_HOB_GENERIC_HEADER, HobLength), &length, sizeof length);
}

// The simulated list is PHIT (56 bytes), one GUID HOB, the end HOB; lengths changed before the
// boot make a HOB run past the end that the PHIT gives. Nothing past it is a HOB of the list.
TEST(PlatformCpuInfoSources, NoHobRunningPastTheListsEndIsUsed) {
  constexpr EFI_GUID kOther = {0x0BADF00D, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  struct Case {
    const char* name;
    bool record_hob;    // the list's GUID HOB is PlatformCpuInfo's (40 bytes) or another (8)
    uint16_t length;    // the GUID HOB's length as changed
    bool record_beyond; // a whole PlatformCpuInfo HOB placed where that length leads
  } cases[] = {
      {"LengthJumpsOverTheEndHobOntoARecord", false, 24 + 8 + 8, true},
      {"RecordHobClaimsTheWholeRecordPastTheEnd", true, 24 + 272, false},
  };
  for (const Case& c : cases) {
    sim::Scenario scenario = test::ScenarioWith(R"({"platform": {"platform_cpu_info":
        {"source": "none"}}})");
    if (c.record_hob) {
      scenario.firmware.hob_platform_cpu_info.assign(40, 0x5A);
    } else {
      scenario.firmware.hobs.push_back({kOther, std::vector<uint8_t>(8, 0x11)});
    }
    sim::Session session(scenario);
    uint8_t* list = static_cast<uint8_t*>(session.firmware().hob_list().start());
    uint8_t* hob = list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    SetHobLength(hob, c.length);
    if (c.record_beyond) {
      EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, 24 + 272, 0}, PlatformCpuInfoHobGuid};
      std::memcpy(hob + c.length, &header, sizeof header);
      std::memset(hob + c.length + 24, 0x5A, 272);
    }
    ASSERT_EQ(session.Boot(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(CountNonZero(0, PlatformCpuInfoSize), 0u) << c.name;
  }
}

TEST(PlatformCpuInfoFields, NamedFieldsLandAtTheirOffsets) {
  sim::Session session(test::ScenarioWith(
      R"({"platform": {"platform_cpu_info": {"fields": {"VariantCode": "0x11223344",
          "PhysicalAddressBits": 46, "ThreadCountValid": "0xBEEF", "FeatureWord1": "0xC080"}}}})"));
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(RecordBytes()[0x46], 0x44);
  EXPECT_EQ(RecordBytes()[0x49], 0x11);
  EXPECT_EQ(RecordBytes()[0xF6], 46);
  EXPECT_EQ(RecordBytes()[0xE0], 0xEF);
  EXPECT_EQ(RecordBytes()[0xE1], 0xBE);
  // Packed fields are read by value: a reference to one would be misaligned.
  UINT32 variant = PlatformCpuInfo.VariantCode;
  UINT32 feature_word1 = PlatformCpuInfo.FeatureWord1;
  EXPECT_EQ(variant, 0x11223344u);
  EXPECT_EQ(feature_word1, 0xC080u);
}

void SetRecord(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  std::memset(&PlatformCpuInfo, 0, sizeof(PlatformCpuInfo));
  for (auto [offset, value] : bytes) {
    reinterpret_cast<uint8_t*>(&PlatformCpuInfo)[offset] = value;
  }
}

TEST(PlatformCpuInfoReadings, ThreadsPerCore) {
  struct Case {
    uint8_t valid, logical, cores;
    uint64_t threads;
  } cases[] = {{0, 8, 2, 1}, {1, 8, 2, 4}, {1, 4, 4, 1}, {1, 8, 0, 1}, {1, 0, 0, 1}, {1, 2, 4, 0}};
  for (const Case& c : cases) {
    SetRecord({{0xE0, c.valid}, {0xEF, c.logical}, {0xF0, c.cores}});
    EXPECT_EQ(PlatformThreadsPerCore(), c.threads)
        << int(c.valid) << " " << int(c.logical) << "/" << int(c.cores);
  }
}

TEST(PlatformCpuInfoReadings, SecondaryThreadMaskByCode) {
  const uint32_t expected[] = {3, 0, 1, 3, 3, 7, 7, 7};
  for (uint8_t code = 0; code < 8; code++) {
    SetRecord({{0xF1, code}});
    EXPECT_EQ(PlatformSecondaryThreadMask(), expected[code]) << int(code);
  }
  SetRecord({{0xF1, 0xFF}});
  EXPECT_EQ(PlatformSecondaryThreadMask(), 7u);
}

TEST(PlatformCpuInfoReadings, ThirdLevelCacheScan) {
  // 0x2C is a first-level data cache and 0x21 a second-level one, whatever their high nibble.
  SetRecord({{0x6C, 0x2C}, {0x6D, 0x21}, {0x6E, 0x40}});
  EXPECT_FALSE(PlatformHasThirdLevelCache());
  SetRecord({{0x6C, 0x2C}, {0x6D, 0x22}});
  EXPECT_TRUE(PlatformHasThirdLevelCache());
  SetRecord({{0x6C, 0x30}, {0x6D, 0xD7}});
  EXPECT_TRUE(PlatformHasThirdLevelCache());
  SetRecord({{0x6C, 0x40}, {0x6D, 0x22}});
  EXPECT_FALSE(PlatformHasThirdLevelCache());
  SetRecord({});
  EXPECT_FALSE(PlatformHasThirdLevelCache());
  // No terminator in the field: the scan stops at its end, and a 2x descriptor just past the
  // field (the next record field) is not taken for one.
  std::memset(PlatformCpuInfo.CacheDescriptors, 0x7D, CacheDescriptorCount);
  PlatformCpuInfo.FeatureWord0 = 0x22;
  EXPECT_FALSE(PlatformHasThirdLevelCache());
  PlatformCpuInfo.CacheDescriptors[CacheDescriptorCount - 1] = 0x23;
  EXPECT_TRUE(PlatformHasThirdLevelCache());
}

} // namespace
