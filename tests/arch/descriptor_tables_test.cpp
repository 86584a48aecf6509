// The driver's GDT byte for byte, the IDT gates and the 8-byte entry stubs they point at.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/arch/descriptor_tables.h"
#include "tests/support/scenario_fixture.h"

extern "C" const UINT8 CommonInterruptEntry[];

namespace {

// The packed image's fields, read by value.
struct Image {
  uint16_t Limit;
  uint64_t Base;
};
Image ReadImage(const DescriptorRegister& image) {
  DescriptorRegister copy;
  std::memcpy(&copy, &image, sizeof copy);
  return Image{copy.Limit, copy.Base};
}

TEST(Gdt, NineFlatDescriptorsExactly) {
  const uint8_t expected[72] = {
      0,    0,    0, 0, 0, 0,    0,    0, // 0x00 null
      0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0, // 0x08 data, 32-bit
      0xFF, 0xFF, 0, 0, 0, 0x9A, 0xAF, 0, // 0x10 code, 64-bit
      0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0, // 0x18 data
      0xFF, 0xFF, 0, 0, 0, 0x9A, 0xCF, 0, // 0x20 code, 32-bit
      0,    0,    0, 0, 0, 0,    0,    0, // 0x28 null
      0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0, // 0x30 data
      0xFF, 0xFF, 0, 0, 0, 0x9A, 0xAF, 0, // 0x38 code, 64-bit
      0,    0,    0, 0, 0, 0,    0,    0, // 0x40 null
  };
  sim::Session session(test::ScenarioWith("{}"));
  ASSERT_EQ(sizeof(Gdt), sizeof expected);
  EXPECT_EQ(std::memcmp(Gdt, expected, sizeof expected), 0);
  Image image = ReadImage(GdtRegisterImage);
  EXPECT_EQ(image.Limit, 0x47);
  EXPECT_EQ(image.Base, reinterpret_cast<uint64_t>(Gdt));
}

// A common minimal layout of a platform's own GDT: 64-bit code at 0x08, data at 0x10. In the
// driver's GDT 0x08 is data and 0x10 is code.
constexpr const char* kMinimalPlatformGdt = R"({"firmware": {"entry_segments": {
    "gdt": ["0x0", "0x00AF9A000000FFFF", "0x00CF92000000FFFF"], "cs": "0x08", "ss": "0x10"}}})";

struct EntryCase {
  const char* name;
  const char* scenario;
  uint16_t cs, ss, fs;
};
const EntryCase kEntryCases[] = {
    {"the driver's own layout", "{}", 0x38, 0x30, 0x30},
    {"CS 0x08 and SS 0x10", kMinimalPlatformGdt, 0x08, 0x10, 0x10},
};

TEST(Gdt, EntryLoadsTheDriversGdtAndRunsOnItsOwnSelectors) {
  for (const EntryCase& c : kEntryCases) {
    sim::Session session(test::ScenarioWith(c.scenario));
    sim::Processor& bsp = session.machine().processor(0);
    ASSERT_EQ(bsp.cs, c.cs) << c.name;
    ASSERT_EQ(bsp.ss, c.ss) << c.name;
    ASSERT_EQ(session.Boot(), EFI_SUCCESS) << c.name;
    Image gdtr = ReadImage(bsp.gdtr);
    EXPECT_EQ(gdtr.Limit, 0x47) << c.name;
    EXPECT_EQ(uint64_t{gdtr.Base}, reinterpret_cast<uint64_t>(Gdt)) << c.name;
    EXPECT_EQ(bsp.cs, DriverCodeSelector) << c.name;
    EXPECT_EQ(bsp.ss, DriverDataSelector) << c.name;
    EXPECT_EQ(bsp.ds, DriverDataSelector) << c.name;
    EXPECT_EQ(bsp.es, DriverDataSelector) << c.name;
    EXPECT_EQ(bsp.fs, c.fs) << c.name << ": FS keeps the platform's selector";
    EXPECT_EQ(bsp.gs, c.fs) << c.name << ": GS keeps the platform's selector";
    EXPECT_TRUE(bsp.faults.empty()) << c.name;
    EXPECT_TRUE(session.machine().hazards().empty()) << c.name;
  }
}

// What the platform on CS 0x08 / SS 0x10 ran into: the first interrupt after the entry came
// through a gate on 0x08, a data descriptor of the driver's GDT (#GP, #DF, triple fault), and the
// IRETQ would have refused SS 0x10, code in the driver's GDT.
TEST(Gdt, InterruptsAndExceptionsAfterTheEntryWorkWhateverThePlatformsLayout) {
  for (const EntryCase& c : kEntryCases) {
    sim::Scenario scenario = test::ScenarioWith(c.scenario);
    scenario.actions = {
        nlohmann::json::parse(R"({"do": "interrupt", "vector": 64, "kind": "software"})"),
        nlohmann::json::parse(R"({"do": "interrupt", "vector": 6, "rip": "0x1234"})"),
    };
    sim::Session session(scenario);
    ASSERT_EQ(session.Boot(), EFI_SUCCESS) << c.name;
    session.RunActions();
    ASSERT_EQ(session.action_results.size(), 2u);
    EXPECT_EQ(session.action_results[0].status, EFI_SUCCESS)
        << c.name << ": " << session.action_results[0].detail;
    EXPECT_NE(session.action_results[0].detail.find("no handler"), std::string::npos)
        << c.name << ": " << session.action_results[0].detail;
    EXPECT_NE(session.action_results[1].detail.find("stopped in the exception handler"),
              std::string::npos)
        << c.name << ": " << session.action_results[1].detail;
    EXPECT_EQ(session.machine().processor(0).stopped_in_vector.load(), 6) << c.name;
    EXPECT_TRUE(session.machine().hazards().empty()) << c.name;
  }
}

TEST(Idt, GateVPointsAtStubVOnTheDriversCodeSelector) {
  sim::Session session(test::ScenarioWith("{}"));
  sim::Processor& bsp = session.machine().processor(0);
  bsp.cs = 0x10; // another 64-bit code selector in use does not change the gates
  BuildIdt();
  Image idtr = ReadImage(bsp.idtr);
  EXPECT_EQ(idtr.Limit, 0x0FFF);
  EXPECT_EQ(uint64_t{idtr.Base}, reinterpret_cast<uint64_t>(Idt));
  uint8_t raw[sizeof(Idt)];
  std::memcpy(raw, Idt, sizeof raw);
  for (size_t v = 0; v < InterruptVectorCount; ++v) {
    const uint8_t* gate = raw + 16 * v;
    auto field = [&](size_t offset, size_t width) {
      uint64_t value = 0;
      std::memcpy(&value, gate + offset, width);
      return value;
    };
    uint64_t offset = field(0, 2) | (field(6, 2) << 16) | (field(8, 4) << 32);
    ASSERT_EQ(offset, reinterpret_cast<uint64_t>(InterruptEntryStubs) + 8 * v) << "vector " << v;
    ASSERT_EQ(field(2, 2), 0x38u) << "vector " << v;
    ASSERT_EQ(field(4, 2), 0x8E00u) << "vector " << v;
    ASSERT_EQ(field(12, 4), 0u) << "vector " << v;
  }
}

// The selectors name the GDT's 64-bit code and flat data descriptors.
TEST(Gdt, TheDriversSelectorsNameItsCodeAndDataDescriptors) {
  EXPECT_EQ(Gdt[DriverCodeSelector / 8], 0x00AF9A000000FFFFull);
  EXPECT_EQ(Gdt[DriverDataSelector / 8], 0x00CF92000000FFFFull);
}

TEST(Idt, EachStubCallsTheCommonEntryWithItsVectorAndANop) {
  for (size_t v = 0; v < InterruptVectorCount; ++v) {
    const uint8_t* stub = InterruptEntryStubs + 8 * v;
    ASSERT_EQ(stub[0], 0xE8) << "vector " << v; // near call, 32-bit displacement
    int32_t displacement;
    std::memcpy(&displacement, stub + 1, 4);
    EXPECT_EQ(stub + 5 + displacement, CommonInterruptEntry) << "vector " << v;
    EXPECT_EQ(stub[5] | (stub[6] << 8), static_cast<int>(v));
    EXPECT_EQ(stub[7], 0x90) << "vector " << v;
  }
}

TEST(Idt, EntryPointsTheAssemblyAtTheHandlerTable) {
  sim::Session session(test::ScenarioWith("{}"));
  EXPECT_EQ(InterruptTablePointer, nullptr);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(InterruptTablePointer, ExternalVectorTable);
  Image idtr = ReadImage(session.machine().processor(0).idtr);
  EXPECT_EQ(uint64_t{idtr.Base}, reinterpret_cast<uint64_t>(Idt));
}

} // namespace
