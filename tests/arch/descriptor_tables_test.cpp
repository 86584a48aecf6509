// The driver's GDT byte for byte, the IDT gates and the 8-byte entry stubs they point at.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/arch/descriptor_tables.h"
#include "tests/support/scenario_fixture.h"

// Checks the descriptor tables as raw bytes, so a wrong layout shows even where the driver's own
// structures would agree with themselves. The GDT and its register image are compared before the
// entry has run, then Boot must load that image into the BSP. The IDT tests follow one chain: IDTR
// to gate, gate to stub, stub to CommonInterruptEntry, and the table pointer that Boot sets.
extern "C" const UINT8 CommonInterruptEntry[];

namespace {

// The packed image's fields, read by value.
struct Image {
  uint16_t Limit;
  uint64_t Base;
};
// The memcpy and the by-value result keep the EXPECT macros from binding references to misaligned
// packed fields.
Image ReadImage(const DescriptorRegister& image) {
  DescriptorRegister copy;
  std::memcpy(&copy, &image, sizeof copy);
  return Image{copy.Limit, copy.Base};
}

TEST(Gdt, NineFlatDescriptorsExactly) {
  // In each row bytes 0-1 are the low limit, byte 5 the access rights and byte 6 the flags with
  // limit bits 16-19: 0xAF is 4 KiB granularity plus long mode, 0xCF the same granularity plus
  // 32-bit.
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
  // Must stop here on a mismatch, or memcmp could read past the end of Gdt.
  ASSERT_EQ(sizeof(Gdt), sizeof expected);
  EXPECT_EQ(std::memcmp(Gdt, expected, sizeof expected), 0);
  Image image = ReadImage(GdtRegisterImage);
  // A limit is the last valid byte: 9 * 8 - 1 = 0x47.
  EXPECT_EQ(image.Limit, 0x47);
  EXPECT_EQ(image.Base, reinterpret_cast<uint64_t>(Gdt));
}

TEST(Gdt, EntryLoadsTheRegisterImageWithoutTouchingSelectors) {
  sim::Session session(test::ScenarioWith("{}"));
  sim::Processor& bsp = session.machine().processor(0);
  uint16_t cs = bsp.cs;
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  Image gdtr = ReadImage(bsp.gdtr);
  EXPECT_EQ(gdtr.Limit, 0x47);
  EXPECT_EQ(uint64_t{gdtr.Base}, reinterpret_cast<uint64_t>(Gdt));
  EXPECT_EQ(bsp.cs, cs);
}

TEST(Idt, GateVPointsAtStubVOnTheCodeSelectorInUse) {
  sim::Session session(test::ScenarioWith("{}"));
  sim::Processor& bsp = session.machine().processor(0);
  bsp.cs = 0x10; // the selector the IDT is built with, whatever it is
  BuildIdt();
  Image idtr = ReadImage(bsp.idtr);
  // 256 gates of 16 bytes: 4096 - 1.
  EXPECT_EQ(idtr.Limit, 0x0FFF);
  EXPECT_EQ(uint64_t{idtr.Base}, reinterpret_cast<uint64_t>(Idt));
  uint8_t raw[sizeof(Idt)];
  std::memcpy(raw, Idt, sizeof raw);
  for (size_t v = 0; v < InterruptVectorCount; ++v) {
    const uint8_t* gate = raw + 16 * v;
    auto field = [&](size_t offset, size_t width) {
      // Zeroed first, so a read narrower than 8 bytes comes back zero-extended.
      uint64_t value = 0;
      std::memcpy(&value, gate + offset, width);
      return value;
    };
    // A gate splits the address in three: 0x7FF812345678 is stored as 0x5678, 0x1234 and 0x7FF8.
    uint64_t offset = field(0, 2) | (field(6, 2) << 16) | (field(8, 4) << 32);
    ASSERT_EQ(offset, reinterpret_cast<uint64_t>(InterruptEntryStubs) + 8 * v) << "vector " << v;
    ASSERT_EQ(field(2, 2), 0x10u) << "vector " << v;
    // Present, ring 0, 64-bit interrupt gate, no IST stack; this gate type clears IF on entry.
    ASSERT_EQ(field(4, 2), 0x8E00u) << "vector " << v;
    ASSERT_EQ(field(12, 4), 0u) << "vector " << v;
  }
}

TEST(Idt, EachStubCallsTheCommonEntryWithItsVectorAndANop) {
  for (size_t v = 0; v < InterruptVectorCount; ++v) {
    const uint8_t* stub = InterruptEntryStubs + 8 * v;
    ASSERT_EQ(stub[0], 0xE8) << "vector " << v; // near call, 32-bit displacement
    int32_t displacement;
    std::memcpy(&displacement, stub + 1, 4);
    // The displacement counts from the end of the five-byte call.
    EXPECT_EQ(stub + 5 + displacement, CommonInterruptEntry) << "vector " << v;
    // The call pushes the address of byte 5, so its return address points at this little-endian
    // vector number.
    EXPECT_EQ(stub[5] | (stub[6] << 8), static_cast<int>(v));
    EXPECT_EQ(stub[7], 0x90) << "vector " << v;
  }
}

TEST(Idt, EntryPointsTheAssemblyAtTheHandlerTable) {
  sim::Session session(test::ScenarioWith("{}"));
  // Must be null before Boot, or the check after it would prove nothing.
  EXPECT_EQ(InterruptTablePointer, nullptr);
  ASSERT_EQ(session.Boot(), EFI_SUCCESS);
  EXPECT_EQ(InterruptTablePointer, ExternalVectorTable);
  Image idtr = ReadImage(session.machine().processor(0).idtr);
  EXPECT_EQ(uint64_t{idtr.Base}, reinterpret_cast<uint64_t>(Idt));
}

} // namespace
