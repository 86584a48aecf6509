// Variables: the size rules of GetVariable, what SetVariable accepts and deletes, enumeration,
// and a write made to fail.
#include <cstring>

#include "driver/uefi/guids.h"
#include "tests/firmware/firmware_fixture.h"

namespace sim::testing {
namespace {

// The two sets differ only in the non-volatile bit, which lets a test offer a variable attributes
// that are valid in themselves but not the ones it was stored with.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;

class VariablesTest : public FirmwareTest {
protected:
  // The entry goes straight into the configuration, so it exists at boot without passing through
  // SetVariable's checks. That is how a test can configure a variable with no data.
  FirmwareConfig WithVariable(const std::string& name, std::vector<uint8_t> data) {
    FirmwareConfig config = SmallMemoryConfig();
    config.variables[VariableKey(EFI_GLOBAL_VARIABLE, name)] = {kNvBsRt, std::move(data)};
    return config;
  }
};

TEST_F(VariablesTest, GetVariableCopiesOnlyWhenTheBufferHoldsTheWholeValue) {
  Boot(WithVariable("PlatformCpuInfo", {1, 2, 3, 4, 5, 6}));
  struct Case {
    UINTN size_in;
    EFI_STATUS status;
    UINTN size_out;
    bool copied;
  };
  const Case cases[] = {
      {0, EFI_BUFFER_TOO_SMALL, 6, false},
      {5, EFI_BUFFER_TOO_SMALL, 6, false},
      {6, EFI_SUCCESS, 6, true},
      {272, EFI_SUCCESS, 6, true},
  };
  for (const Case& c : cases) {
    uint8_t buffer[272];
    // Each case starts from a fresh fill, so bytes copied by an earlier case cannot satisfy a
    // later one. No byte of the value is 0xEE, which makes an untouched byte recognisable.
    std::memset(buffer, 0xEE, sizeof(buffer));
    UINTN size = c.size_in;
    UINT32 attributes = 0;
    EXPECT_EQ(
        rt()->GetVariable(u"PlatformCpuInfo", &EFI_GLOBAL_VARIABLE, &attributes, &size, buffer),
        c.status)
        << c.size_in;
    EXPECT_EQ(size, c.size_out) << c.size_in;
    // The attributes are expected even when the buffer is too small. The variable starts at 0, so
    // the call itself must have set them.
    EXPECT_EQ(attributes, kNvBsRt) << c.size_in;
    EXPECT_EQ(buffer[0], c.copied ? 1 : 0xEE) << c.size_in;
    EXPECT_EQ(buffer[6], 0xEE) << c.size_in; // nothing beyond the value is written
  }
}

TEST_F(VariablesTest, GetVariableWithoutAttributesAndForAbsentVariables) {
  Boot(WithVariable("PlatformCpuInfo", {7, 8}));
  uint8_t buffer[2] = {};
  UINTN size = sizeof(buffer);
  EXPECT_EQ(rt()->GetVariable(u"PlatformCpuInfo", &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(buffer[1], 8);
  // A name one character short must not match as a prefix, and the right name under another GUID
  // must not match either.
  EXPECT_EQ(rt()->GetVariable(u"PlatformCpuInf", &EFI_GLOBAL_VARIABLE, nullptr, &size, buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"PlatformCpuInfo", &PlatformCpuInfoHobGuid, nullptr, &size, buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(rt()->GetVariable(u"PlatformCpuInfo", &EFI_GLOBAL_VARIABLE, nullptr, nullptr, buffer),
            EFI_INVALID_PARAMETER);
}

// SetVariable with no data deletes, so no variable holds 0 bytes: one configured so is absent.
TEST_F(VariablesTest, AVariableConfiguredWithNoDataIsAbsent) {
  Boot(WithVariable("PlatformCpuInfo", {}));
  uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Size 0 with a null buffer is the usual way to ask for a size. It must report the variable as
  // absent too, and leave the size as it was.
  for (UINTN size_in : {UINTN{0}, UINTN{sizeof(buffer)}}) {
    UINTN size = size_in;
    EXPECT_EQ(rt()->GetVariable(u"PlatformCpuInfo", &EFI_GLOBAL_VARIABLE, nullptr, &size,
                                size_in == 0 ? nullptr : buffer),
              EFI_NOT_FOUND)
        << size_in;
    EXPECT_EQ(size, size_in);
  }
  EXPECT_EQ(buffer[0], 0xEE);
  CHAR16 name[32] = {0};
  UINTN name_size = sizeof(name);
  EFI_GUID guid{};
  EXPECT_EQ(rt()->GetNextVariableName(&name_size, name, &guid), EFI_NOT_FOUND);
}

TEST_F(VariablesTest, SetVariableWritesRewritesAndDeletes) {
  Boot();
  const uint8_t first[] = {1, 2, 3}, second[] = {9};
  ASSERT_EQ(rt()->SetVariable(u"AcpiGlobalVariable", &EFI_GLOBAL_VARIABLE, kBsRt, 3, first),
            EFI_SUCCESS);
  // Three bytes are replaced by one, so a rewrite that appended or kept the old tail would show in
  // the comparison with {9}.
  ASSERT_EQ(rt()->SetVariable(u"AcpiGlobalVariable", &EFI_GLOBAL_VARIABLE, kBsRt, 1, second),
            EFI_SUCCESS);
  // This refers to the entry inside the firmware's container, not to a copy. The delete below
  // removes that entry, so use the reference only before it.
  const Variable& stored =
      firmware().variables.at(VariableKey(EFI_GLOBAL_VARIABLE, "AcpiGlobalVariable"));
  EXPECT_EQ(stored.data, (std::vector<uint8_t>{9}));
  EXPECT_EQ(stored.attributes, kBsRt);
  // Other attributes for an existing variable are refused and change nothing.
  EXPECT_EQ(rt()->SetVariable(u"AcpiGlobalVariable", &EFI_GLOBAL_VARIABLE, kNvBsRt, 3, first),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware().variables.size(), 1u);
  // Size 0 with the stored attributes deletes. The same call again finds nothing to delete and
  // reports EFI_NOT_FOUND.
  ASSERT_EQ(rt()->SetVariable(u"AcpiGlobalVariable", &EFI_GLOBAL_VARIABLE, kBsRt, 0, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(firmware().variables.empty());
  EXPECT_EQ(rt()->SetVariable(u"AcpiGlobalVariable", &EFI_GLOBAL_VARIABLE, kBsRt, 0, nullptr),
            EFI_NOT_FOUND);
}

TEST_F(VariablesTest, SetVariableRefusesInvalidRequests) {
  Boot();
  const uint8_t data[] = {1};
  struct Case {
    const char* what;
    const char16_t* name;
    UINT32 attributes;
    UINTN size;
    const void* data;
    EFI_STATUS status;
  };
  // Each row breaks one rule and is otherwise acceptable, so its status can be traced to that
  // rule.
  const Case cases[] = {
      {"runtime access without boot-service access", u"V",
       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, 1, data, EFI_INVALID_PARAMETER},
      {"empty name", u"", kBsRt, 1, data, EFI_INVALID_PARAMETER},
      {"data size without data", u"V", kBsRt, 1, nullptr, EFI_INVALID_PARAMETER},
      {"authenticated write", u"V", kBsRt | 0x20, 1, data, EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt()->SetVariable(c.name, &EFI_GLOBAL_VARIABLE, c.attributes, c.size, c.data),
              c.status)
        << c.what;
  }
  EXPECT_TRUE(firmware().variables.empty());
}

TEST_F(VariablesTest, AFailingWriteWritesNothingAndSparesOtherVariables) {
  FirmwareConfig config = SmallMemoryConfig();
  config.fail_set_variable = EFI_DEVICE_ERROR;
  // The configured failure applies to the names listed here, so the same call for SmramCpuNvs
  // still succeeds.
  config.fail_set_variable_names = {"AcpiGlobalVariable"};
  Boot(config);
  const uint8_t data[] = {1, 2, 3, 4};
  EXPECT_EQ(rt()->SetVariable(u"AcpiGlobalVariable", &EFI_GLOBAL_VARIABLE, kBsRt, 4, data),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(firmware().variables.empty());
  EXPECT_EQ(rt()->SetVariable(u"SmramCpuNvs", &EFI_GLOBAL_VARIABLE, kBsRt, 4, data), EFI_SUCCESS);
  EXPECT_EQ(firmware().variables.size(), 1u);
}

TEST_F(VariablesTest, GetNextVariableNameVisitsEveryVariableOnce) {
  FirmwareConfig config = SmallMemoryConfig();
  // "Alpha" exists under two GUIDs, so a walk that told variables apart by name alone would lose
  // one of the three.
  config.variables[VariableKey(EFI_GLOBAL_VARIABLE, "Beta")] = {kBsRt, {1}};
  config.variables[VariableKey(EFI_GLOBAL_VARIABLE, "Alpha")] = {kBsRt, {1}};
  config.variables[VariableKey(PlatformCpuInfoHobGuid, "Alpha")] = {kBsRt, {1}};
  Boot(config);
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  // The empty name starts the walk; two bytes hold it but no real name.
  UINTN size = 2;
  ASSERT_EQ(rt()->GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 2u);
  EXPECT_EQ(name[0], 0);
  std::set<std::string> seen;
  for (;;) {
    // The call overwrites size with the length of the name it returned, so the full capacity has
    // to be restored before each step. The name and GUID stay as they are, because the last result
    // is where the next step starts.
    size = sizeof(name);
    EFI_STATUS status = rt()->GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    std::string text;
    for (CHAR16* c = name; *c != 0; ++c) {
      text += static_cast<char>(*c);
    }
    // The size counts bytes and includes the terminator: "Alpha" gives (5 + 1) * 2 = 12.
    EXPECT_EQ(size, (text.size() + 1) * 2);
    // A repeated variable ends the test here, which also keeps a walk that goes round in circles
    // from looping forever.
    ASSERT_TRUE(seen.insert(VariableKey(guid, text)).second) << text;
  }
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen.count(VariableKey(PlatformCpuInfoHobGuid, "Alpha")));
  size = sizeof(name);
  CHAR16 unknown[] = u"Gamma";
  // A starting name that matches no variable is an error of the caller, distinct from
  // EFI_NOT_FOUND, which marks the end of the walk.
  EXPECT_EQ(rt()->GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
}

} // namespace
} // namespace sim::testing
