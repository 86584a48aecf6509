// The multiprocessor start-up describes one processor per package: the first package by the BSP,
// each later one by the processor whose number + 1 is a multiple of the platform's per-package
// count, each series followed by that processor's caches.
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
  const uint16_t instances[] = {1, 4, 6, 8}; // processors 0, 3, 5 and 7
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

TEST_F(PackageRecords, WithoutThePlatformsCountsOnlyTheBspIsDescribed) {
  BootWith(R"({"platform": {"protocol": {"processor_counts_status": "failure"}},
               "actions": [{"do": "install_memory_test"}]})");
  session().RunActions();
  std::vector<Series> series = SeriesOf(Records());
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].instance, 1);
}

} // namespace
} // namespace test
