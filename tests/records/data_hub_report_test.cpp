// The report's Data Hub section: each record as logged, and the processors and caches decoded
// with their strings resolved through the HII model.
#include <gtest/gtest.h>

#include "sim/report/report.h"
#include "sim/report/subclass_decoding.h"
#include "tests/records/records_fixture.h"

namespace test {
namespace {

using nlohmann::json;

// Records reach the hub either through LogBsp, which runs the driver's own logging, or by being
// pushed by hand; Hub then decodes whatever the session holds at that moment.
class DataHubReport : public RecordsTest {
protected:
  // Identifies the BSP and logs its records, as the MP start-up does for each package.
  void LogBsp() {
    // Both calls run as processor 0, and the processor's records go first. The tests below index
    // the hub by that order: 22 processor records, then 11 for each cache.
    session().machine().RunAs(0, [&] {
      ProcessorIdentification id;
      FillProcessorIdentification(0, &id);
      LogProcessorRecords(0, &id);
      LogCacheRecords(0, reinterpret_cast<uint8_t*>(&id) +
                             offsetof(ProcessorIdentification, CacheDescriptors));
    });
  }
  // The section is returned by value and built anew on each call, so a test keeps it in a local
  // variable before taking references into it.
  json Hub() { return sim::BuildReport(session())["data_hub"]; }
};

// A processor whose highest standard leaf is 3 has no leaf 4: its caches come from leaf 2.
constexpr const char* kCaches = R"({"machine": {"profile": {"max_standard_leaf": 3, "cpuid": {
    "0x2": ["0x00302C01", "0x000000D7", "0x80000021", "0x00000021"]}}}})";

TEST_F(DataHubReport, TheBspDecodedWithItsStringsAndCaches) {
  BootWith(kCaches);
  LogBsp();
  json hub = Hub();
  // The 22 processor records are followed by 11 for each of four caches, 66 in all. The third word
  // of leaf 2 has bit 31 set, so its 21 adds none.
  ASSERT_EQ(hub["records"].size(), 22u + 4 * 11);
  ASSERT_EQ(hub["processors"].size(), 1u);
  const json& cpu = hub["processors"][0];
  EXPECT_EQ(cpu["instance"], 1);
  EXPECT_EQ(cpu["version"]["text"], "Qorix(R) Q7-2400 Processor @ 2.40GHz");
  // The manufacturer and the socket have tokens 4 and 5; the version string must have got a later
  // one.
  EXPECT_GT(cpu["version"]["token"].get<int>(), 5);
  EXPECT_EQ(cpu["manufacturer"], (json{{"token", 4}, {"text", "Qorix(R) Corporation"}}));
  EXPECT_EQ(cpu["core_frequency"]["text"], "2400 MHz");
  EXPECT_EQ(cpu["bus_frequency"]["text"], "100 MHz");
  EXPECT_EQ(cpu["max_core_frequency"]["text"], "2400 MHz");
  // The signature holds the stepping in bits 0 to 3, the model in 4 to 7, the family in 8 to 11
  // and the extended model in 16 to 19. For 0x000A0671 that is stepping 1, model 7, family 6 and
  // extended model A, and the last joins the model as 0xA7.
  EXPECT_EQ(cpu["signature"]["eax"], 0x000A0671);
  EXPECT_EQ(cpu["signature"]["family"], 6);
  EXPECT_EQ(cpu["signature"]["model"], 0xA7);
  EXPECT_EQ(cpu["signature"]["stepping"], 1);
  EXPECT_EQ(cpu["processor_type"]["name"], "central processor");
  EXPECT_EQ(cpu["apic_id"], 0);
  EXPECT_EQ(cpu["apic_base"], 0xFEE00000);
  EXPECT_EQ(cpu["microcode"]["type"], 1);
  EXPECT_EQ(cpu["status"]["cpu_status"]["name"], "enabled");
  EXPECT_TRUE(cpu["status"]["bsp"].get<bool>());
  EXPECT_TRUE(cpu["status"]["socket_populated"].get<bool>());
  EXPECT_EQ(cpu["socket"]["text"], "U1PR");
  EXPECT_EQ(cpu["asset_tag"]["text"], "Processor asset tag");
  EXPECT_EQ(cpu["health_status"], 1);

  // The word with bit 31 names no cache; the rest in order, linked to the processor.
  const json& caches = cpu["caches"];
  // The count is asserted because the loop below indexes four entries.
  ASSERT_EQ(caches.size(), 4u);
  struct Cache {
    int level, instance, kilobytes;
    const char *type, *associativity;
  };
  // Caches are listed as logged, so the third-level one from the second word precedes the
  // second-level one from the fourth. The instruction cache is instance 2 because it shares level
  // 1 with the data cache.
  const Cache expected[] = {{1, 1, 32, "data", "8-way"},
                            {1, 2, 32, "instruction", "8-way"},
                            {3, 1, 2048, "unified", "8-way"},
                            {2, 1, 256, "unified", "8-way"}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE("cache " + std::to_string(i));
    EXPECT_EQ(caches[i]["level"], expected[i].level);
    EXPECT_EQ(caches[i]["instance"], expected[i].instance);
    EXPECT_EQ(caches[i]["size"]["kilobytes"], expected[i].kilobytes);
    EXPECT_EQ(caches[i]["type"]["name"], expected[i].type);
    EXPECT_EQ(caches[i]["associativity"]["name"], expected[i].associativity);
    // The level above comes from the record's sub-instance and this one from the configuration
    // word; the two must agree.
    EXPECT_EQ(caches[i]["configuration"]["level"], expected[i].level);
    EXPECT_EQ(caches[i]["configuration"]["operational_mode"], "write-back");
    EXPECT_TRUE(caches[i]["configuration"]["enabled"].get<bool>());
    EXPECT_EQ(caches[i]["socket"]["text"], "Unknown");
    EXPECT_EQ(caches[i]["error_correction"]["name"], "single-bit ECC");
  }
  // Each cache was claimed by an association record, so none may be left over here.
  EXPECT_TRUE(hub["unlinked_caches"].empty());
}

TEST_F(DataHubReport, EachRecordAsLoggedWithWhatItSaysOnItsOwn) {
  BootWith(kCaches);
  LogBsp();
  json hub = Hub();
  const json& first = hub["records"][0];
  EXPECT_EQ(first["guid"], "26FDEB7E-B8AF-4CCF-AA97-02633CE48CA7");
  EXPECT_EQ(first["producer"], "1BF06AEA-5BEC-4A8D-9576-749B09562D30");
  EXPECT_EQ(first["class"], 4);
  EXPECT_EQ(first["record_type"], 1);
  EXPECT_EQ(first["instance"], 1);
  // A processor record has no sub-instance, which is written as 0xFFFF; a cache record carries its
  // level there.
  EXPECT_EQ(first["sub_instance"], 0xFFFF);
  EXPECT_EQ(first["data"], "60090600"); // 2400 and exponent 6, little-endian
  EXPECT_EQ(first["field"], "core_frequency");
  // Index 22 is the first record after the processor's, the size of the first cache.
  const json& cache = hub["records"][22];
  EXPECT_EQ(cache["guid"], "7F0013A7-DC79-4B22-8099-11F75FDC829D");
  EXPECT_EQ(cache["record_type"], 1);
  EXPECT_EQ(cache["sub_instance"], 1);
  EXPECT_EQ(cache["value"]["kilobytes"], 32);
  // Ten records further on, at index 32, is the association record of that same cache. It belongs
  // to the processor's records, and its sub-instance of 1 is the cache's level.
  const json& link = hub["records"][32];
  EXPECT_EQ(link["record_type"], 17);
  EXPECT_EQ(link["value"], (json{{"producer", "1BF06AEA-5BEC-4A8D-9576-749B09562D30"},
                                 {"instance", 1},
                                 {"sub_instance", 1}}));
}

// Records that do not fit their format are shown, not trusted: a short one says so, an unknown
// type and an entry without a header keep their bytes, and a cache no processor names stands
// apart.
TEST_F(DataHubReport, RecordsThatDoNotFitTheirFormat) {
  // Nothing is logged after this boot, so the four entries pushed below are records 0 to 3 of the
  // report.
  BootWith();
  auto entry = [](const EFI_GUID& guid, std::vector<uint8_t> data) {
    return sim::RecordedDataHubEntry{guid, CpuDriverProducerGuid, 4, std::move(data)};
  };
  // These are the twelve bytes before the record type: version, header size, instance 2 and
  // sub-instance 1. The four-byte type that with() appends completes the header of 16 bytes stated
  // in the second field.
  std::vector<uint8_t> header = Bytes({{0x10000, 4}, {16, 4}, {2, 2}, {1, 2}});
  auto with = [&](uint32_t type, std::vector<uint8_t> data) {
    std::vector<uint8_t> bytes = header;
    std::vector<uint8_t> type_bytes = Bytes({{type, 4}});
    bytes.insert(bytes.end(), type_bytes.begin(), type_bytes.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
  };
  // A reference is needed, since entries pushed to a copy would not reach the report.
  auto& hub = session().firmware().data_hub;
  hub.push_back(entry(EFI_PROCESSOR_SUBCLASS_GUID, with(6, Bytes({{0x671, 4}}))));
  hub.push_back(entry(EFI_PROCESSOR_SUBCLASS_GUID, with(99, Bytes({{7, 4}}))));
  // Eight bytes end before the instance and the type, so there is no header to decode.
  hub.push_back(entry(EFI_PROCESSOR_SUBCLASS_GUID, Bytes({{0x10000, 4}, {16, 4}})));
  hub.push_back(entry(EFI_CACHE_SUBCLASS_GUID, with(1, Bytes({{512, 2}, {10, 2}}))));
  json report = Hub();
  EXPECT_EQ(report["records"][0]["value"]["problem"], "4 bytes of data, 16 expected");
  EXPECT_FALSE(report["records"][1].contains("field"));
  // With a complete header the data is the payload alone, here the 7 in little-endian order. The
  // entry cut short below shows all of its eight bytes instead.
  EXPECT_EQ(report["records"][1]["data"], "07000000");
  EXPECT_TRUE(report["records"][2]["record_type"].is_null());
  EXPECT_EQ(report["records"][2]["data"], "0000010010000000");
  // No association record was pushed, so the cache cannot be placed under a processor. Its size is
  // still decoded, as 512 * 2^10 bytes.
  ASSERT_EQ(report["unlinked_caches"].size(), 1u);
  EXPECT_EQ(report["unlinked_caches"][0]["size"]["kilobytes"], 512);
  EXPECT_EQ(report["unlinked_caches"][0]["level"], 1);
}

TEST_F(DataHubReport, TheTextNamesTheProcessorAndItsCaches) {
  BootWith(kCaches);
  LogBsp();
  std::string text = sim::RenderTextReport(sim::BuildReport(session()));
  // Each piece is searched for on its own, so the order and spacing between them may change
  // without failing this test.
  for (const char* expected :
       {"Data Hub (66 records, 1 processors described)",
        "\"Qorix(R) Q7-2400 Processor @ 2.40GHz\" (token 6)", "core 2400 MHz",
        "socket \"U1PR\" (token 5)", "L3 cache, instance 1: 2048 KB unified, 8-way",
        "configuration 0x183 (level 0x3, write-back)"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST(DecimalText, ShiftsTheDecimalPoint) {
  struct Case {
    uint64_t value;
    int exponent;
    const char* text;
  };
  // The value is multiplied by ten to the exponent without losing digits: 1160 and -3 keep the
  // trailing zero in 1.160, and 5 and -3 are padded to 0.005. Zero stays a single 0 whatever the
  // exponent, and 7 with 40, far beyond 64 bits, is written as 7e40 instead of being multiplied
  // out.
  for (const Case& c : {Case{1160, -3, "1.160"}, Case{5, -3, "0.005"}, Case{2400, 0, "2400"},
                        Case{24, 2, "2400"}, Case{0, 5, "0"}, Case{7, 40, "7e40"}}) {
    EXPECT_EQ(sim::DecimalText(c.value, c.exponent), c.text) << c.value << "e" << c.exponent;
  }
}

} // namespace
} // namespace test
