// The HII model as a string database: the packs NewPack receives are parsed (and a malformed one
// refused), NewString without a language adds to every language of the handle, and strings read
// back by handle, token and language.
#include <cstring>
#include <functional>
#include <vector>

#include "driver/records/string_pack.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/hii_strings.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// Feeds the driver's string packs, whole or deliberately damaged, to the package parser and to the
// HII protocol of a booted simulated firmware. The bytes are copied afresh each time they are
// asked for, so damage done in one test never reaches another. Parser tests call
// ParseStringPackage directly and look at its result or its reason. Protocol tests must Boot
// first, then register the bytes, and compare what NewString reports with what the firmware's own
// string database holds.
std::vector<uint8_t> DriverStringBytes() {
  const auto* bytes = reinterpret_cast<const uint8_t*>(DriverStringPack());
  return std::vector<uint8_t>(bytes, bytes + sizeof(DriverStringData));
}

// Writes in host byte order. Offsets such as 0x0E and 0x16 are not multiples of four, hence
// memcpy; the caller must keep offset + 4 within the vector.
void Put32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  std::memcpy(&bytes[offset], &value, sizeof value);
}

TEST(HiiStringPackage, TheDriversPackGivesTwoLanguagesOfSixTokens) {
  std::vector<uint8_t> bytes = DriverStringBytes();
  std::string why;
  auto parsed = ParseStringPackage(bytes.data(), bytes.size(), &why);
  ASSERT_TRUE(parsed) << why;
  // Tokens 0 to 5 are taken, so 6 is the first free one.
  EXPECT_EQ(parsed->next_token, 6);
  ASSERT_EQ(parsed->languages.size(), 2u);
  const HiiLanguage& english = parsed->languages[0];
  EXPECT_EQ(english.name, u"eng");
  EXPECT_EQ(english.printable_name, u"English");
  // Tokens 0 and 1 repeat the language's own two names. Comparing whole maps also catches a
  // surplus token.
  std::map<uint16_t, std::u16string> expected = {{0, u"eng"},
                                                 {1, u"English"},
                                                 {2, u"Qorix(R) Genuine processor"},
                                                 {3, u"Unknown"},
                                                 {4, u"Qorix(R) Corporation"},
                                                 {5, u"U1PR"}};
  EXPECT_EQ(english.strings, expected);
  const HiiLanguage& second = parsed->languages[1];
  EXPECT_EQ(second.name, u"uqi");
  EXPECT_EQ(second.printable_name, u"UQI");
  // An empty string still has its entry, so tokens 2 to 5 count as present in the second language.
  expected = {{0, u"uqi"}, {1, u"UQI"}, {2, u""}, {3, u""}, {4, u""}, {5, u""}};
  EXPECT_EQ(second.strings, expected);
}

// The first pack is 0xC0 bytes long, with its six 4-byte offsets at 0x16 to 0x2D. A count of 60
// would need 0x16 + 240 = 0x106 bytes, an offset of 0x20 points back among the offsets, and a
// length of 0xBE cuts off just the two-byte NUL of the last string.
struct MalformedCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
};

// Each damage is done to a copy of the driver's string data (first pack at 0, second at 0xC0).
const MalformedCase kMalformed[] = {
    {"OffsetArrayOverrunsThePack", [](auto& b) { Put32(b, 0x0E, 60); }},
    {"StringOffsetPastThePack", [](auto& b) { Put32(b, 0x16 + 4 * 5, 0xC0); }},
    {"StringOffsetInsideTheOffsetArray", [](auto& b) { Put32(b, 0x16 + 4 * 2, 0x20); }},
    {"LanguageNameOutsideThePack", [](auto& b) { Put32(b, 0xC0 + 0x06, 0x1000); }},
    {"LastStringWithoutItsNul", [](auto& b) { Put32(b, 0, 0xBE); }},
    {"PackOfAnotherType", [](auto& b) { b[0xC0 + 4] = 3; }},
    {"PackShorterThanItsHeader", [](auto& b) { Put32(b, 0xC0, 10); }},
    {"PackLongerThanThePackage", [](auto& b) { Put32(b, 0xC0, 0x7FFFFFFF); }},
};

class MalformedStringPackage : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedStringPackage, IsRefusedWithAReason) {
  std::vector<uint8_t> bytes = DriverStringBytes();
  GetParam().damage(bytes);
  std::string why;
  EXPECT_FALSE(ParseStringPackage(bytes.data(), bytes.size(), &why));
  EXPECT_FALSE(why.empty());
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedStringPackage, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HiiStringPackage, WithoutAnEndMarkerWithinItsBytesIsRefused) {
  std::vector<uint8_t> bytes = DriverStringBytes();
  // The second pack runs from 0xC0 to 0x106, so both packs stay whole and only the marker behind
  // them is incomplete.
  bytes.resize(0x106 + 4); // the end marker cut short
  std::string why;
  EXPECT_FALSE(ParseStringPackage(bytes.data(), bytes.size(), &why));
  EXPECT_NE(why.find("end marker"), std::string::npos) << why;
}

class HiiProtocolTest : public FirmwareTest {
protected:
  // Looked up on each call, so no interface pointer is carried over from one Boot to the next.
  EFI_HII_PROTOCOL* Hii() {
    return static_cast<EFI_HII_PROTOCOL*>(firmware().FindProtocol(EFI_HII_PROTOCOL_GUID));
  }
  EFI_STATUS Register(const std::vector<uint8_t>& bytes, EFI_HII_HANDLE* handle) {
    // NewPack gets the address of the header alone and finds the package pointer right behind it,
    // so the two members must stay in this order. The 1 is the number of packages that follow. No
    // byte count is passed.
    struct {
      EFI_HII_PACKAGES header;
      const void* package;
    } list{{1, &CpuDriverProducerGuid}, bytes.data()};
    return Hii()->NewPack(Hii(), &list.header, handle);
  }
  const std::u16string* Find(EFI_HII_HANDLE handle, uint16_t token, const std::u16string& lang) {
    return FindHiiString(firmware().hii_strings, handle, token, lang);
  }
};

TEST_F(HiiProtocolTest, NewStringWithoutALanguageAddsToEveryLanguageUnderANewToken) {
  Boot();
  std::vector<uint8_t> bytes = DriverStringBytes();
  EFI_HII_HANDLE first = 0, second = 0;
  ASSERT_EQ(Register(bytes, &first), EFI_SUCCESS);
  ASSERT_EQ(Register(bytes, &second), EFI_SUCCESS);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(firmware().hii_package_lists.size(), 2u);
  // The firmware keeps the package's bytes up to the end of the driver's data, end marker
  // included.
  EXPECT_EQ(firmware().hii_package_lists[0].packages, std::vector<std::vector<uint8_t>>{bytes});

  CHAR16 brand[] = u"Qorix(R) Q7-2400 Processor";
  // Token 0 asks for a new token; the call writes the one it chose back here.
  STRING_REF token = 0;
  ASSERT_EQ(Hii()->NewString(Hii(), nullptr, first, &token, brand), EFI_SUCCESS);
  EXPECT_EQ(token, 6);
  for (const std::u16string language : {u"eng", u"uqi"}) {
    ASSERT_NE(Find(first, 6, language), nullptr);
    EXPECT_EQ(*Find(first, 6, language), brand);
  }
  EXPECT_EQ(Find(second, 6, u"eng"), nullptr); // each handle has its own tokens
  // The last call left 6 here, which would turn this call into an update of that token.
  token = 0;
  ASSERT_EQ(Hii()->NewString(Hii(), nullptr, first, &token, brand), EFI_SUCCESS);
  EXPECT_EQ(token, 7);

  // A token given is updated, in the language named only.
  CHAR16 english[] = u"eng";
  CHAR16 update[] = u"Updated";
  token = 6;
  ASSERT_EQ(Hii()->NewString(Hii(), english, first, &token, update), EFI_SUCCESS);
  EXPECT_EQ(token, 6);
  EXPECT_EQ(*Find(first, 6, u"eng"), u"Updated");
  EXPECT_EQ(*Find(first, 6, u"uqi"), brand);
  EXPECT_EQ(*Find(first, 3, u"eng"), u"Unknown");
  // Tokens 6 and 7 were handed out above, so 8 is the first unknown one.
  EXPECT_EQ(Find(first, 8, u"eng"), nullptr);
  // A language the handle lacks gives null; there is no fallback to another language.
  EXPECT_EQ(Find(first, 3, u"fra"), nullptr);
}

TEST_F(HiiProtocolTest, NewStringRefusesWhatItCannotResolve) {
  Boot();
  EFI_HII_HANDLE handle = 0;
  ASSERT_EQ(Register(DriverStringBytes(), &handle), EFI_SUCCESS);
  CHAR16 text[] = u"text";
  CHAR16 french[] = u"fra";
  struct Refusal {
    CHAR16* language;
    EFI_HII_HANDLE handle;
    STRING_REF token;
  };
  // In turn: a handle never given out, a language the pack lacks, and token 6, which is next in
  // line but does not exist yet and so cannot be updated.
  for (const Refusal& refusal :
       {Refusal{nullptr, 9, 0}, Refusal{french, handle, 0}, Refusal{nullptr, handle, 6}}) {
    STRING_REF token = refusal.token;
    EXPECT_EQ(Hii()->NewString(Hii(), refusal.language, refusal.handle, &token, text),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(token, refusal.token);
  }
  STRING_REF token = 0;
  ASSERT_EQ(Hii()->NewString(Hii(), nullptr, handle, &token, text), EFI_SUCCESS);
  EXPECT_EQ(token, 6); // the refusals used up no token
}

TEST_F(HiiProtocolTest, AMalformedPackIsRefusedAndRegistersNothing) {
  Boot();
  std::vector<uint8_t> bytes = DriverStringBytes();
  // Token 5's offset now equals the pack's length of 0xC0, one byte past its end.
  Put32(bytes, 0x16 + 4 * 5, 0xC0);
  // A recognisable value, to show that a refused call leaves the output handle alone.
  EFI_HII_HANDLE handle = 0x5A5A;
  EXPECT_EQ(Register(bytes, &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, 0x5A5A);
  EXPECT_TRUE(firmware().hii_package_lists.empty());
  EXPECT_TRUE(firmware().hii_strings.empty());
  ASSERT_EQ(Register(DriverStringBytes(), &handle), EFI_SUCCESS);
  // The refused pack used up no handle number.
  EXPECT_EQ(handle, 1);
}

TEST_F(HiiProtocolTest, ConfiguredFailuresRegisterAndAddNothing) {
  FirmwareConfig config = SmallMemoryConfig();
  config.hii_new_string_status = EFI_OUT_OF_RESOURCES;
  Boot(config);
  EFI_HII_HANDLE handle = 0;
  ASSERT_EQ(Register(DriverStringBytes(), &handle), EFI_SUCCESS);
  CHAR16 text[] = u"text";
  STRING_REF token = 0;
  EXPECT_EQ(Hii()->NewString(Hii(), nullptr, handle, &token, text), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(token, 0);
  EXPECT_EQ(Find(handle, 6, u"eng"), nullptr);

  config.hii_new_pack_status = EFI_OUT_OF_RESOURCES;
  // The second Boot starts with an empty database, so the pack registered above does not count in
  // the checks below.
  Boot(config);
  handle = 0x77;
  EXPECT_EQ(Register(DriverStringBytes(), &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware().hii_package_lists.size(), 0u);
  EXPECT_TRUE(firmware().hii_strings.empty());
}

} // namespace
} // namespace sim::testing
