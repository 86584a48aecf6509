// The processor series: 22 records in table order from the identification record, the brand
// string as a new HII string, and the values the platform answers.
#include <gtest/gtest.h>

#include "driver/records/string_pack.h"
#include "tests/records/records_fixture.h"

namespace test {
namespace {

using ProcessorRecords = RecordsTest;

// The values all differ, so an answer stored in the wrong record shows up. The two maximum
// frequencies pack an exponent above a 16-bit value: 0x00060BB8 is 3000 with exponent 6, or 3000
// MHz.
constexpr const char* kAnswer = R"({"platform": {"protocol": {"processor_answer": {
    "socket_type": "0x0000001F", "max_core_frequency": "0x00060BB8",
    "max_fsb_frequency": "0x000600C8", "core_frequency_list": "0x1122334455667788",
    "fsb_frequency_list": "0x0102030405060708", "asset_tag": "Tag 7"}}}})";

TEST_F(ProcessorRecords, TheSeriesInTableOrderWithItsValues) {
  BootWith(kAnswer);
  ProcessorIdentification id = SampleIdentification();
  SetBrand(id, u"Qorix(R) Q7-2400 Processor");
  ASSERT_EQ(LogProcessor(2, id), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  ASSERT_EQ(records.size(), 22u);
  // The brand's token is new; the platform's asset tag follows it.
  STRING_REF brand = STRING_REF(DataValue(records[2], 0, 2));
  // Tokens are handed out at run time, so both are read back from the records and then used in the
  // expectations: index 2 is record type 3 and index 18 is type 19.
  STRING_REF asset = STRING_REF(DataValue(records[18], 0, 2));
  struct Expected {
    uint32_t type;
    std::vector<uint8_t> data;
  };
  // Table order is not numeric order: types 21 and 24 come before 15. The last seven entries, from
  // type 15 on, are the platform's part, though the socket name keeps token 5. In type 9, 0xFFFD
  // is -3 as a signed 16-bit number, so 1160 with that exponent means 1.160.
  const Expected expected[] = {
      {1, Bytes({{2400, 2}, {6, 2}})},
      {2, Bytes({{100, 2}, {6, 2}})},
      {3, Bytes({{brand, 2}})},
      {4, Bytes({{4, 2}})},
      {6, Bytes({{0x000A0671, 4}, {0x11223344, 4}, {0x55667788, 4}, {0x99AABBCC, 4}})},
      {7, Bytes({{3, 4}})},
      {8, Bytes({{0xB3, 4}})},
      {9, Bytes({{1160, 2}, {0xFFFD, 2}})},
      {10, Bytes({{0xFEE00000, 8}})},
      {11, Bytes({{6, 4}})},
      {12, Bytes({{0x14, 4}})},
      {13, Bytes({{1, 4}, {0x2C, 4}})},
      {14, Bytes({{0x141, 4}})},
      {21, Bytes({{1, 8}})},
      {24, Bytes({{1, 4}})}, // a BIST result of 0, plus 1
      {15, Bytes({{0x1F, 4}})},
      {16, Bytes({{5, 2}})},
      {18, Bytes({{0x00060BB8, 4}})},
      {19, Bytes({{asset, 2}})},
      {20, Bytes({{0x000600C8, 4}})},
      {22, Bytes({{0x1122334455667788, 8}})},
      {23, Bytes({{0x0102030405060708, 8}})},
  };
  for (size_t i = 0; i < records.size(); i++) {
    SCOPED_TRACE("record " + std::to_string(i + 1));
    EXPECT_TRUE(SameGuid(records[i].record_guid, EFI_PROCESSOR_SUBCLASS_GUID));
    EXPECT_EQ(records[i].instance, 3); // processor number + 1
    EXPECT_EQ(records[i].sub_instance, 0xFFFF);
    EXPECT_EQ(records[i].record_type, expected[i].type);
    EXPECT_EQ(records[i].data, expected[i].data);
  }
  ASSERT_GT(brand, 5);
  ASSERT_NE(HiiText(brand), nullptr);
  EXPECT_EQ(*HiiText(brand), u"Qorix(R) Q7-2400 Processor");
  // The brand must be found under uqi as well as under the default language, so a new string has
  // to be stored for both.
  EXPECT_EQ(*HiiText(brand, u"uqi"), u"Qorix(R) Q7-2400 Processor");
  ASSERT_NE(HiiText(asset), nullptr);
  EXPECT_EQ(*HiiText(asset), u"Tag 7");
  EXPECT_EQ(*HiiText(5), u"U1PR");
}

// The platform gets the APIC ID, the driver's handle and the processor's location.
TEST_F(ProcessorRecords, ThePlatformIsAskedWithTheProcessorsApicIdHandleAndLocation) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  // The top bit is set so that an APIC ID narrowed to 8 bits on its way to the platform would fail
  // the check below.
  id.ApicId = 0x8000000B;
  id.Package = 3;
  id.ZeroField = 0;
  id.Core = 2;
  id.Thread = 1;
  ASSERT_EQ(LogProcessor(0, id), EFI_SUCCESS);
  ASSERT_EQ(session().firmware().processor_answer_calls.size(), 1u);
  const sim::ProcessorAnswerCall& call = session().firmware().processor_answer_calls[0];
  EXPECT_EQ(call.apic_id, 0x8000000Bu);
  // Tested before the comparison, because two zero handles would also be equal.
  EXPECT_NE(StringPackHandle, 0);
  EXPECT_EQ(call.string_pack_handle, StringPackHandle);
  // The location is package, zero field, core and thread, in that order; the four values differ,
  // so a swap would show.
  EXPECT_EQ(std::vector<uint32_t>(call.location, call.location + 4),
            (std::vector<uint32_t>{3, 0, 2, 1}));
}

TEST_F(ProcessorRecords, AFailingPlatformLeavesZerosAndTheSocketTokenStays) {
  // The answer carries values along with its error status, so the test proves that they are
  // dropped, not merely that absent ones read as zero.
  BootWith(R"({"platform": {"protocol": {"processor_answer": {"status": "device_error",
      "socket_type": 9, "max_core_frequency": 9, "asset_tag": "never"}}}})");
  ProcessorIdentification id = SampleIdentification();
  ASSERT_EQ(LogProcessor(0, id), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  ASSERT_EQ(records.size(), 22u);
  // Indexes 15 to 21 are the seven records of the platform's part. Type 16, the socket name, still
  // holds token 5 when the platform fails; the other six are zero.
  for (size_t i = 15; i < 22; i++) {
    SCOPED_TRACE("record type " + std::to_string(records[i].record_type));
    uint64_t expected = records[i].record_type == ProcessorSocketNameRecord ? 5 : 0;
    EXPECT_EQ(DataValue(records[i], 0, 8), expected);
  }
}

struct VersionCase {
  const char* name;
  const char* scenario;
  bool brand_valid;
  UINT16 version_token;
  bool new_string; // the brand becomes a new string
};

// The brand is used only when it is valid and HII takes the new string. In the other rows record 3
// falls back on version_token, which is 2 in some and 3 in others so that a hard-coded fallback
// would fail.
const VersionCase kVersionCases[] = {
    {"BrandBecomesANewString", "{}", true, 2, true},
    {"NoBrandOfTheMaker", "{}", false, 2, false},
    {"NoBrandOfAnotherVendor", "{}", false, 3, false},
    {"NewStringFails", R"({"firmware": {"fail_hii": ["new_string"]}})", true, 2, false},
    {"NewPackFailed", R"({"firmware": {"fail_hii": ["new_pack"]}})", true, 3, false},
    {"NoHiiProtocol", R"({"firmware": {"absent_protocols": ["hii"]}})", true, 2, false},
};

class ProcessorVersion : public RecordsTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ProcessorVersion, RecordThreeCarriesANewTokenOrTheVersionToken) {
  const VersionCase& c = GetParam();
  BootWith(c.scenario);
  ProcessorIdentification id = SampleIdentification();
  id.VersionToken = c.version_token;
  if (c.brand_valid) {
    SetBrand(id, u"Qorix(R) Q9 Special");
  }
  // An HII failure costs only the brand: the call still succeeds and the whole series of 22 is
  // logged.
  ASSERT_EQ(LogProcessor(0, id), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  ASSERT_EQ(records.size(), 22u);
  ASSERT_EQ(records[2].record_type, ProcessorVersionRecord);
  STRING_REF token = STRING_REF(DataValue(records[2], 0, 2));
  EXPECT_GT(token, StringTokenPrintableLanguageName);
  if (c.new_string) {
    // The socket designation is token 5, above both version tokens used here, so a higher token
    // cannot be the fallback.
    EXPECT_GT(token, StringTokenSocketDesignation);
    ASSERT_NE(HiiText(token), nullptr);
    EXPECT_EQ(*HiiText(token), u"Qorix(R) Q9 Special");
  } else {
    EXPECT_EQ(token, c.version_token);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessorVersion, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessorRecords, ABrandStringWithoutItsNulIsCutAtFortyEightCharacters) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  SetBrand(id, std::u16string(BrandStringLength + 1, u'Q')); // the NUL's place taken
  ASSERT_EQ(LogProcessor(0, id), EFI_SUCCESS);
  // Records() returns a temporary that lives only to the end of this statement, so the token is
  // copied out rather than a reference to the record kept.
  STRING_REF token = STRING_REF(DataValue(Records()[2], 0, 2));
  ASSERT_NE(HiiText(token), nullptr);
  EXPECT_EQ(*HiiText(token), std::u16string(BrandStringLength, u'Q'));
}

TEST_F(ProcessorRecords, EachSeriesCarriesItsProcessorsInstanceAndTheBistResult) {
  BootWith();
  ProcessorIdentification id = SampleIdentification();
  ASSERT_EQ(LogProcessor(0, id), EFI_SUCCESS);
  id.BistResult = 0x41;
  ASSERT_EQ(LogProcessor(7, id), EFI_SUCCESS);
  std::vector<sim::SubclassRecord> records = Records();
  ASSERT_EQ(records.size(), 44u);
  for (size_t i = 0; i < records.size(); i++) {
    EXPECT_EQ(records[i].instance, i < 22 ? 1 : 8) << i;
  }
  // ProcessorRecordHeader is shared between calls and keeps the instance written last, here 7 + 1.
  EXPECT_EQ(ProcessorRecordHeader.Instance, 8);
  EXPECT_EQ(records[14].record_type, ProcessorHealthStatusRecord);
  // The second series starts at index 22, which puts its health record at 36. The result 0x41 plus
  // 1 gives 0x42.
  EXPECT_EQ(DataValue(records[22 + 14], 0, 4), 0x42u);
}

TEST_F(ProcessorRecords, WithoutItsBufferNothingIsLogged) {
  BootWithTheNextAllocationFailing();
  ProcessorIdentification id = SampleIdentification();
  SetBrand(id, u"Qorix(R) Q9 Special");
  EXPECT_EQ(LogProcessor(4, id), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(session().firmware().data_hub.empty());
  // The platform is not asked either, so the buffer has to be allocated before that call is made.
  EXPECT_TRUE(session().firmware().processor_answer_calls.empty());
  EXPECT_EQ(ProcessorRecordHeader.Instance, 5); // set before the allocation
}

} // namespace
} // namespace test
