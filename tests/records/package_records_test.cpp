// The multiprocessor start-up describes one processor per package: the first enabled processor of
// each package by location, each series followed by that processor's caches.
#include <gtest/gtest.h>

#include <map>

#include "tests/records/records_fixture.h"

namespace test {
namespace {

struct Series {
  uint16_t instance;
  uint64_t package;
  uint64_t apic_id;
  std::vector<std::pair<uint16_t, uint16_t>> caches; // level, instance
};

// The processor series in the order they were logged, with the caches each one names.
std::vector<Series> SeriesOf(const std::vector<sim::SubclassRecord>& records) {
  std::vector<Series> series;
  for (const sim::SubclassRecord& record : records) {
    if (!SameGuid(record.record_guid, EFI_PROCESSOR_SUBCLASS_GUID)) {
      continue;
    }
    if (series.empty() || series.back().instance != record.instance) {
      series.push_back({record.instance, 0, 0, {}});
    }
    if (record.record_type == ProcessorPackageNumberRecord) {
      series.back().package = DataValue(record, 0, 8);
    } else if (record.record_type == ProcessorApicIdRecord) {
      series.back().apic_id = DataValue(record, 0, 4);
    } else if (record.record_type == ProcessorCacheAssociationRecord) {
      series.back().caches.push_back(
          {uint16_t(DataValue(record, 18, 2)), uint16_t(DataValue(record, 16, 2))});
    }
  }
  return series;
}

using PackageRecords = RecordsTest;

TEST_F(PackageRecords, FourPackagesGiveOneSeriesEach) {
  BootWith(R"({"machine": {"topology": {"packages": 4, "cores_per_package": 2,
                                         "threads_per_core": 1}},
               "platform": {"protocol": {"processor_counts": [1, 2, 1, 4]},
                            "platform_cpu_info": {"fields": {"LogicalCount": 2, "CoreCount": 2}}},
               "actions": [{"do": "install_memory_test"}]})");
  session().RunActions();
  ASSERT_TRUE(session().errors.empty()) << session().errors.front();
  std::vector<Series> series = SeriesOf(Records());
  ASSERT_EQ(series.size(), 4u);
  const uint16_t instances[] = {1, 3, 5, 7}; // processors 0, 2, 4 and 6
  for (size_t k = 0; k < series.size(); k++) {
    SCOPED_TRACE("series " + std::to_string(k));
    EXPECT_EQ(series[k].instance, instances[k]);
    EXPECT_EQ(series[k].package, k);
    EXPECT_EQ(series[k].apic_id, session().machine().processor(instances[k] - 1).apic_id());
    // Leaf 2 of the default profile: two first-level caches, a second- and a third-level one,
    // numbered per level across the packages.
    using P = std::pair<uint16_t, uint16_t>;
    uint16_t n = uint16_t(k);
    EXPECT_EQ(series[k].caches,
              (std::vector<P>{
                  {1, uint16_t(2 * n + 1)}, {1, uint16_t(2 * n + 2)}, {2, n + 1u}, {3, n + 1u}}));
  }
}

// The packages are told apart by where each processor found itself, not by the platform's
// counts: without them every package is still described.
TEST_F(PackageRecords, WithoutThePlatformsCountsEveryPackageIsDescribed) {
  BootWith(R"({"platform": {"protocol": {"processor_counts_status": "failure"}},
               "actions": [{"do": "install_memory_test"}]})");
  session().RunActions();
  std::vector<Series> series = SeriesOf(Records());
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].instance, 1);
  EXPECT_EQ(series[1].instance, 5);
}

// A late or failed thread of a package takes nothing from it: the package is described by its
// first enabled processor, which reports itself enabled with a health of 0.
struct PackageFaultCase {
  const char* name;
  const char* overrides;
  uint16_t second_instance;
  uint64_t second_apic_id;
};

class PackageFaults : public RecordsTest, public ::testing::WithParamInterface<PackageFaultCase> {};

TEST_P(PackageFaults, EachPackageIsDescribedByAnEnabledProcessor) {
  BootWith(GetParam().overrides);
  session().RunActions();
  std::vector<Series> series = SeriesOf(Records());
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].instance, 1);
  EXPECT_EQ(series[1].instance, GetParam().second_instance);
  EXPECT_EQ(series[1].package, 1u);
  EXPECT_EQ(series[1].apic_id, GetParam().second_apic_id);
  for (const sim::SubclassRecord& record : Records()) {
    if (SameGuid(record.record_guid, EFI_PROCESSOR_SUBCLASS_GUID) &&
        record.record_type == ProcessorStatusRecord) {
      EXPECT_EQ(DataValue(record, 0, 4) & 7, 1u) << "instance " << record.instance;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageFaults,
    ::testing::Values(
        PackageFaultCase{
            "LastThreadAnswersLate",
            R"({"machine": {"ap_faults": [{"processor": 7, "answers_after_us": 60000}]},
                             "actions": [{"do": "install_memory_test"}]})",
            5, 4},
        PackageFaultCase{"LastThreadFailedItsSelfTest",
                         R"({"platform": {"bist_hob": [{"apic_id": 7, "bist": "0x80000000"}]},
                             "actions": [{"do": "install_memory_test"}]})",
                         5, 4},
        PackageFaultCase{"FirstThreadFailedItsSelfTest",
                         R"({"platform": {"bist_hob": [{"apic_id": 4, "bist": "0x80000000"}]},
                             "actions": [{"do": "install_memory_test"}]})",
                         6, 5}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace test
