// Cache records: which leaf-2 bytes give caches, the ten records of each cache and its
// association record, and the per-level instances across processors.
#include <gtest/gtest.h>

#include "driver/records/cache_descriptor_table.h"
#include "tests/records/records_fixture.h"

namespace test {
namespace {

using CacheRecords = RecordsTest;

// Values in the case tables follow this field order: {1, 3, 2048, 5, 7} is instance 1 of level 3,
// size 2048, type 5, associativity 7. Instances are counted per level, so it takes both level and
// instance to tell two caches apart.
struct CacheSeen {
  uint16_t instance;
  uint16_t level;
  // The size is the value part of the size record without its exponent. It is in kilobytes while
  // the exponent is 10, but the 96 MB cache of the leaf 4 cases stands here as 96, its exponent of
  // 20 being compared separately. The other two are raw codes: type 3 is instruction, 4 data and 5
  // unified.
  uint64_t size_kb, type, associativity;
  bool operator==(const CacheSeen&) const = default;
};

// gtest finds this through the namespace of CacheSeen and prints caches with it when a comparison
// fails; without it the message would show their raw bytes.
std::ostream& operator<<(std::ostream& out, const CacheSeen& c) {
  return out << "{instance " << c.instance << ", L" << c.level << ", " << c.size_kb << " KB, type "
             << c.type << ", associativity " << c.associativity << "}";
}

// The caches as their size (type 1), type (8) and associativity (9) records give them.
std::vector<CacheSeen> Caches(const std::vector<sim::SubclassRecord>& records) {
  std::vector<CacheSeen> caches;
  for (const sim::SubclassRecord& record : records) {
    // Processor and cache records number their types separately, so the GUID has to be compared
    // first: type 1 is also a processor's core frequency.
    if (!SameGuid(record.record_guid, EFI_CACHE_SUBCLASS_GUID)) {
      continue;
    }
    // The size record comes first of a cache's ten, so it opens an entry and the later types 8 and
    // 9 fill in the newest one. This relies on the records of one cache being logged together. A
    // type or associativity record before any size record is dropped, as back() on an empty vector
    // is undefined.
    if (record.record_type == CacheSizeRecord) {
      caches.push_back({record.instance, record.sub_instance, DataValue(record, 0, 2), 0, 0});
    } else if (record.record_type == CacheTypeRecord && !caches.empty()) {
      caches.back().type = DataValue(record, 0, 4);
    } else if (record.record_type == CacheAssociativityRecord && !caches.empty()) {
      caches.back().associativity = DataValue(record, 0, 4);
    }
  }
  return caches;
}

// Overwrites the sixteen descriptor bytes with the leaf 2 registers in the order EAX, EBX, ECX,
// EDX and leaves the rest of the identification as it was.
void SetLeafTwo(ProcessorIdentification& id, std::array<uint32_t, 4> words) {
  std::memcpy(reinterpret_cast<uint8_t*>(&id) + offsetof(ProcessorIdentification, CacheDescriptors),
              words.data(), sizeof words);
}

struct LeafTwoCase {
  const char* name;
  // Bytes are taken from the least significant end of each word. The first byte of the first word
  // is the iteration count, and a word with bit 31 set contributes nothing.
  std::array<uint32_t, 4> words;
  std::vector<CacheSeen> caches;
};

// In the third case 0x00302C01 is read as 01, 2C, 30, 00: the count, a 32 KB data cache, a 32 KB
// instruction cache and nothing. D7 then gives the third-level cache and 21 the second-level one,
// so the expected order is that of the bytes, not of the levels.
const LeafTwoCase kLeafTwoCases[] = {
    {"IterationCountOnly", {0x00000001, 0, 0, 0}, {}},
    // The low byte is the iteration count even when it reads as a known descriptor.
    {"IterationCountIsNotADescriptor", {0x00000009, 0, 0, 0}, {}},
    {"BytesLeastSignificantFirstAndWordsInOrder",
     {0x00302C01, 0x000000D7, 0, 0x00000021},
     {{1, 1, 32, 4, 7}, {2, 1, 32, 3, 7}, {1, 3, 2048, 5, 7}, {1, 2, 256, 5, 7}}},
    {"WordWithBit31IsSkippedWhole", {0x00000001, 0x80002C30, 0x0000000D, 0}, {{1, 1, 16, 4, 5}}},
    {"NoSecondLevelCacheNamesNoCache", {0x00004001, 0, 0, 0}, {}},
    {"TerminatorAndUnknownBytesGiveNothing", {0xFFF04901, 0x000000FF, 0x7D00, 0}, {}},
    {"SecondLevelDescriptorsThatAreUnified",
     {0x00803F01, 0, 0, 0},
     {{1, 2, 256, 5, 5}, {2, 2, 512, 5, 7}}},
    {"ThirdLevelDescriptorsOfTheFortiesAndTwenties",
     {0x4D472201, 0, 0, 0},
     {{1, 3, 512, 5, 5}, {2, 3, 8192, 5, 7}, {3, 3, 16384, 5, 8}}},
    {"ATwiceNamedDescriptorGivesTwoCaches",
     {0x00303001, 0, 0, 0},
     {{1, 1, 32, 3, 7}, {2, 1, 32, 3, 7}}},
    {"TwelveAndSixWayCachesCarryTheirPublishedCodes",
     {0x00DC0E01, 0, 0, 0},
     {{1, 1, 24, 4, CacheAssociativityOther}, {1, 3, 1536, 5, CacheAssociativity12Way}}},
};

class LeafTwo : public RecordsTest, public ::testing::WithParamInterface<LeafTwoCase> {};

TEST_P(LeafTwo, NamesTheCachesOfTheTable) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  SetLeafTwo(id, GetParam().words);
  ASSERT_EQ(LogCaches(0, id), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  std::vector<CacheSeen> caches = Caches(records);
  EXPECT_EQ(caches, GetParam().caches);
  // A cache takes its ten records and one association record, so four caches make 44 records, and
  // a case without caches must log nothing at all.
  EXPECT_EQ(records.size(), 11 * GetParam().caches.size());
  // The iteration count is cleared in the identification record itself.
  EXPECT_EQ(id.CacheDescriptors[0], GetParam().words[0] & ~0xFFu);
  // Clearing stops at the low byte of the first word: a second word of 0x80002C30, though skipped
  // for caches, is left whole.
  EXPECT_EQ(id.CacheDescriptors[1], GetParam().words[1]);
}

// The case name becomes part of the test's name, so it must be unique in the table and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LeafTwo, ::testing::ValuesIn(kLeafTwoCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CacheRecords, ACachesTenRecordsAndItsAssociationWithTheProcessor) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  SetLeafTwo(id, {0x00002C01, 0, 0, 0});
  ASSERT_EQ(LogCaches(5, id), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  ASSERT_EQ(records.size(), 11u);
  // Each pair is a value and its width in bytes, stored little-endian. The size records hold a
  // value and a power of two: 32 and 10 stand for 32 * 2^10 bytes. The last entry, 0x181, is level
  // 1 in the low bits on top of 0x180, which the report decodes as enabled and write-back.
  const std::vector<uint8_t> expected[] = {
      Bytes({{32, 2}, {10, 2}}), Bytes({{32, 2}, {10, 2}}), Bytes({{0, 2}, {0, 2}}),
      Bytes({{3, 2}}),           Bytes({{0x40, 4}}),        Bytes({{0x40, 4}}),
      Bytes({{5, 4}}),           Bytes({{4, 4}}),           Bytes({{7, 4}}),
      Bytes({{0x181, 4}}),
  };
  // The ten records are logged in the order of their types, so type N is found at index N - 1 and
  // the association record follows at index 10.
  for (uint32_t type = 1; type <= 10; type++) {
    const sim::SubclassRecord& record = records[type - 1];
    SCOPED_TRACE("record type " + std::to_string(type));
    EXPECT_TRUE(SameGuid(record.record_guid, EFI_CACHE_SUBCLASS_GUID));
    EXPECT_EQ(record.record_type, type);
    EXPECT_EQ(record.instance, 1);
    EXPECT_EQ(record.sub_instance, 1);
    EXPECT_EQ(record.data, expected[type - 1]);
  }
  const sim::SubclassRecord& link = records[10];
  EXPECT_TRUE(SameGuid(link.record_guid, EFI_PROCESSOR_SUBCLASS_GUID));
  EXPECT_EQ(link.record_type, ProcessorCacheAssociationRecord);
  // A processor's instance is its number plus one.
  EXPECT_EQ(link.instance, 6); // processor 5's series
  EXPECT_EQ(link.sub_instance, 0xFFFF);
  // The link is a 16-byte producer GUID, then the cache's instance and its level in two bytes
  // each. The length is asserted because the GUID is read straight from the buffer below.
  ASSERT_EQ(link.data.size(), 20u);
  EXPECT_TRUE(
      SameGuid(*reinterpret_cast<const EFI_GUID*>(link.data.data()), CpuDriverProducerGuid));
  EXPECT_EQ(DataValue(link, 16, 2), 1u);
  EXPECT_EQ(DataValue(link, 18, 2), 1u);
}

TEST_F(CacheRecords, ConfigurationWordNamesTheLevel) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  // The descriptors 80, D7 and 2C name levels 2, 3 and 1, so a word that followed the position
  // instead of the level would fail.
  SetLeafTwo(id, {0x00D78001, 0x0000002C, 0, 0});
  ASSERT_EQ(LogCaches(0, id), EFI_SUCCESS);
  std::vector<uint64_t> words;
  for (const sim::SubclassRecord& record : Records()) {
    if (record.record_type == CacheConfigurationRecord &&
        SameGuid(record.record_guid, EFI_CACHE_SUBCLASS_GUID)) {
      words.push_back(DataValue(record, 0, 4));
    }
  }
  EXPECT_EQ(words, (std::vector<uint64_t>{0x182, 0x183, 0x181}));
}

// Each processor has two first-level caches and one second-level cache. The first takes instances
// 1 and 2 of level 1 and instance 1 of level 2; the next goes on with 3 and 4, and with 2.
// Starting again at 1 for processor 3 would give two caches the same identity in the links.
TEST_F(CacheRecords, InstancesOfALevelRunOnAcrossProcessors) {
  BootWith();
  ProcessorIdentification first = SampleIdentification();
  ProcessorIdentification second = SampleIdentification();
  SetLeafTwo(first, {0x00302C01, 0x00000021, 0, 0});
  SetLeafTwo(second, {0x00302C01, 0x00000021, 0, 0});
  ASSERT_EQ(LogCaches(0, first), EFI_SUCCESS);
  ASSERT_EQ(LogCaches(3, second), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  std::vector<std::pair<uint16_t, uint16_t>> seen; // level, instance
  // Here the second number is the instance of the processor that holds the link, not of the cache:
  // processors 0 and 3 appear as 1 and 4.
  std::vector<std::pair<uint16_t, uint16_t>> linked_by;
  for (const sim::SubclassRecord& record : records) {
    if (SameGuid(record.record_guid, EFI_CACHE_SUBCLASS_GUID) && record.record_type == 1) {
      seen.push_back({record.sub_instance, record.instance});
    } else if (record.record_type == ProcessorCacheAssociationRecord) {
      linked_by.push_back({uint16_t(DataValue(record, 18, 2)), record.instance});
    }
  }
  using P = std::pair<uint16_t, uint16_t>;
  EXPECT_EQ(seen, (std::vector<P>{{1, 1}, {1, 2}, {2, 1}, {1, 3}, {1, 4}, {2, 2}}));
  EXPECT_EQ(linked_by, (std::vector<P>{{1, 1}, {1, 1}, {2, 1}, {1, 4}, {1, 4}, {2, 4}}));
}

// More caches of one level than an 8-bit counter holds still get instances of their own.
TEST_F(CacheRecords, InstancesDoNotWrapPastTwoHundredAndFiftyFive) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  for (int processor = 0; processor < 20; processor++) {
    // Fifteen descriptors follow the count byte, so twenty processors give 300 caches of one
    // level. LogCaches clears the count, hence the words are set again in each round.
    SetLeafTwo(id, {0x09090901, 0x09090909, 0x09090909, 0x09090909});
    ASSERT_EQ(LogCaches(processor, id), EFI_SUCCESS);
  }
  std::vector<CacheSeen> caches = Caches(Records());
  ASSERT_EQ(caches.size(), 300u);
  for (size_t i = 0; i < caches.size(); i++) {
    ASSERT_EQ(caches[i].instance, i + 1);
  }
}

// The buffer must be obtained before the identification is touched: on failure the hub stays empty
// and the count byte is still 01, so the descriptors are as they were before the call.
TEST_F(CacheRecords, WithoutItsBufferNothingIsLoggedAndNothingCleared) {
  BootWithTheNextAllocationFailing();
  ProcessorIdentification id = SampleIdentification();
  SetLeafTwo(id, {0x00302C01, 0, 0, 0});
  EXPECT_EQ(LogCaches(0, id), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(session().firmware().data_hub.empty());
  EXPECT_EQ(id.CacheDescriptors[0], 0x00302C01u);
}

// Where the processor has leaf 4 (its highest standard leaf reaches 4, or leaf 2 says 0xFF, "use
// leaf 4"), each of its sub-leaves up to the first of type 0 is one cache, and leaf 2 is not read
// for caches.
struct LeafFourCase {
  const char* name;
  std::string profile; // members of the processor profile
  std::vector<CacheSeen> caches;
  // One exponent for each size record, in order. With 12 ways, 64-byte lines and 0x20000 sets a
  // cache has 96 MB, or 98304 KB, which is more than the two-byte value can hold; it is logged as
  // 96 with exponent 20. The fourth-level cache gets no records, so four named caches give three
  // exponents.
  std::vector<uint64_t> size_exponents;
};

class LeafFour : public RecordsTest, public ::testing::WithParamInterface<LeafFourCase> {};

TEST_P(LeafFour, DescribesEachCacheItNames) {
  BootWith(R"({"machine": {"profile": {)" + GetParam().profile + "}}}");
  // The identification is filled and the caches logged as processor 0, whose profile was set at
  // boot, so leaf 4 is answered from the case's values.
  session().machine().RunAs(0, [&] {
    ProcessorIdentification id;
    FillProcessorIdentification(0, &id);
    EXPECT_EQ(LogCacheRecords(0, reinterpret_cast<uint8_t*>(&id) +
                                     offsetof(ProcessorIdentification, CacheDescriptors)),
              EFI_SUCCESS);
  });
  std::vector<sim::SubclassRecord> records = Records();
  EXPECT_EQ(Caches(records), GetParam().caches);
  std::vector<uint64_t> exponents;
  for (const sim::SubclassRecord& record : records) {
    if (SameGuid(record.record_guid, EFI_CACHE_SUBCLASS_GUID) &&
        record.record_type == CacheSizeRecord) {
      // The exponent is the second half of the size record's data, at byte 2.
      exponents.push_back(DataValue(record, 2, 2));
    }
  }
  EXPECT_EQ(exponents, GetParam().size_exponents);
}

// Sub-leaf EAX: type | level << 5; EBX: (ways - 1) << 22 | (partitions - 1) << 12 | (line - 1);
// ECX: sets - 1.
const LeafFourCase kLeafFourCases[] = {
    // The default profile's leaf 4 names what its leaf 2 names; a leaf 2 of 0xFF alone says so.
    {"LeafTwoSaysUseLeafFour",
     R"("cpuid": {"0x2": ["0x00FF0001", 0, 0, 0]})",
     {{1, 1, 32, 4, 7}, {2, 1, 32, 3, 7}, {1, 2, 256, 5, 7}, {1, 3, 2048, 5, 7}},
     {10, 10, 10, 10}},
    {"LeafTwoHasOnlyTheIterationCount",
     R"("cpuid": {"0x2": ["0x00000001", 0, 0, 0]})",
     {{1, 1, 32, 4, 7}, {2, 1, 32, 3, 7}, {1, 2, 256, 5, 7}, {1, 3, 2048, 5, 7}},
     {10, 10, 10, 10}},
    // A 2 MB 16-way second-level cache, a 96 MB 12-way third-level one given in megabytes, a
    // fully associative cache, and a fourth-level cache, which the records have no level for.
    {"TodaysCachesAndTheirCodes",
     R"("cpuid": {"0x2": ["0x00FF0001", 0, 0, 0],
                  "0x4": ["0x43", "0x03C0003F", "0x7FF", 0],
                  "0x4.1": ["0x63", "0x02C0003F", "0x1FFFF", 0],
                  "0x4.2": ["0x221", "0x0000003F", "0x0", 0],
                  "0x4.3": ["0x83", "0x03C0003F", "0xFFFF", 0],
                  "0x4.4": [0, 0, 0, 0]})",
     {{1, 2, 2048, 5, 8}, {1, 3, 96, 5, 9}, {1, 1, 0, 4, 6}},
     {10, 20, 10}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LeafFour, ::testing::ValuesIn(kLeafFourCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lookup returns a row index, and the row count when the byte is not in the table. That index
// is the terminator row's own, so 0xFF also counts as absent although the terminator carries that
// byte.
TEST(CacheDescriptorTable, LookupStopsAtTheTerminator) {
  EXPECT_EQ(FindCacheDescriptor(0x09), 0);
  EXPECT_EQ(FindCacheDescriptor(0xE4), CacheDescriptorRowCount - 1);
  for (UINT8 absent : {0x00, 0x01, 0x7D, 0xFE, 0xFF}) {
    EXPECT_EQ(FindCacheDescriptor(absent), CacheDescriptorRowCount) << int(absent);
  }
  // The table has one entry more than its row count, and reading at that index is valid.
  EXPECT_EQ(CacheDescriptorTable[CacheDescriptorRowCount].Descriptor, 0xFF);
  EXPECT_EQ(CacheDescriptorTable[CacheDescriptorRowCount].Level, 0);
}

} // namespace
} // namespace test
