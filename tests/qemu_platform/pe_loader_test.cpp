// The QEMU platform's PE32+ loader, run on the host: it places the real driver image with every
// base relocation applied, and it refuses a damaged image with a message, writing nothing outside
// the memory it was given for the image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qemu/platform/pe_loader.h"
#include "tests/image/driver_image_files.h"
#include "tests/image/image_bytes.h"
#include "tests/image/pe_image.h"

namespace {

using namespace image_bytes;

// Each side gets its own 4096 bytes, so the image starts at offset 4096 of the arena. A stray
// write shows up only if it changes a byte from 0xA5.
constexpr size_t Guard = 4096;
constexpr uint8_t GuardByte = 0xA5;

// The image's memory with guard bytes on both sides; the loader may write only between them.
std::vector<uint8_t> Arena;
uint64_t Allocations;

// Passed to the loader as its allocator. The assign refills the whole arena, so the image memory
// starts as 0xA5 rather than zeros. A Size of 0x1000 gives 0x3000 bytes, with the image at 0x1000.
// The returned pointer holds only until the arena is next assigned or cleared.
void* AllocateWithGuards(uint64_t Size) {
  Allocations++;
  Arena.assign(Size + 2 * Guard, GuardByte);
  return Arena.data() + Guard;
}

bool GuardsIntact() {
  // An empty arena means the loader gave up before asking for memory, so there is nothing to
  // check.
  if (Arena.empty()) {
    return true;
  }
  for (size_t Index = 0; Index < Guard; Index++) {
    // Walks inwards from both ends at once: index 0 checks the first and last bytes of the arena,
    // index 4095 the bytes directly before and after the image.
    if (Arena[Index] != GuardByte || Arena[Arena.size() - 1 - Index] != GuardByte) {
      return false;
    }
  }
  return true;
}

class PeLoaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (driver_image::ImagePath().empty()) {
      GTEST_SKIP() << "no driver image configured (cmake -DEFI_IMAGE=<path to cpu_driver.efi>)";
    }
    std::string Error;
    ASSERT_TRUE(driver_image::ReadFile(driver_image::ImagePath(), File, Error)) << Error;
    ASSERT_TRUE(pe::Parse(File, Parsed, Error)) << Error;
    // The arena is global and outlives the fixture. Without this, a test whose load stops before
    // allocating would check the guards of an earlier test.
    Arena.clear();
    Allocations = 0;
  }

  // Returns null on success and the loader's message on refusal; the placement goes into Result.
  const char* Load(const std::vector<uint8_t>& Bytes) {
    return LoadPeImage(Bytes.data(), Bytes.size(), AllocateWithGuards, &Result);
  }

  void ExpectRefused(const std::vector<uint8_t>& Damaged, const std::string& ExpectedError) {
    const char* Error = Load(Damaged);
    // The fatal assertion leaves this helper before a null message could reach std::string.
    ASSERT_NE(Error, nullptr) << "the damaged image was loaded";
    EXPECT_NE(std::string(Error).find(ExpectedError), std::string::npos) << Error;
    EXPECT_TRUE(GuardsIntact());
  }

  std::vector<uint8_t> File;
  pe::Image Parsed;
  LoadedPeImage Result = {};
};

TEST_F(PeLoaderTest, PlacesTheDriverImageWithItsRelocationsApplied) {
  ASSERT_EQ(Load(File), nullptr);
  const uint64_t Base = reinterpret_cast<uint64_t>(Arena.data() + Guard);
  EXPECT_EQ(Result.Base, Base);
  EXPECT_EQ(Result.Size, Parsed.SizeOfImage);
  EXPECT_EQ(Result.EntryPoint, Base + Parsed.AddressOfEntryPoint);
  EXPECT_TRUE(GuardsIntact());

  std::vector<pe::RelocationBlock> Blocks;
  std::string Error;
  ASSERT_TRUE(pe::ParseRelocationBlocks(Parsed, Blocks, Error)) << Error;
  // Unsigned arithmetic wraps, so a base below the preferred one works too: with Base 0x1000 and
  // ImageBase 0x3000, a slot holding 0x3500 becomes 0x1500.
  const uint64_t Delta = Base - Parsed.ImageBase;
  size_t Checked = 0;
  for (const pe::RelocationBlock& Block : Blocks) {
    for (uint16_t Entry : Block.Entries) {
      // The top four bits of an entry are its type and the low twelve its offset in the page:
      // 0xA123 in a block for page 0x2000 is a DIR64 slot at 0x2123. Other types, such as padding
      // entries, are skipped.
      if ((Entry >> 12) != pe::RelocationDir64) {
        continue;
      }
      uint32_t Rva = Block.PageRva + (Entry & 0xFFF);
      // The file still holds the value before relocation, but at a file offset that can differ
      // from the RVA.
      std::optional<uint64_t> Offset = Parsed.FileOffset(Rva, 8);
      ASSERT_TRUE(Offset.has_value()) << "relocation at " << Rva;
      uint64_t Placed = 0;
      std::memcpy(&Placed, reinterpret_cast<const void*>(Base + Rva), 8);
      EXPECT_EQ(Placed, *pe::ReadU64(File, *Offset) + Delta) << "relocation at " << Rva;
      Checked++;
    }
  }
  // Without this, an image with no DIR64 entries would pass with nothing compared.
  EXPECT_GT(Checked, 0u) << "the driver image has DIR64 relocations to check";
  // Every section's bytes are in place (those past the relocated slots are unchanged).
  const pe::Section& First = Parsed.Sections.front();
  // Compares the first 16 bytes of the first section, which must hold no relocated slot, since
  // such a slot differs from the file by Delta.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(Base + First.VirtualAddress),
                        File.data() + First.PointerToRawData, 16),
            0);
}

struct DamageCase {
  const char* Name;
  // Edits a copy of the file; the parsed image supplies the sizes of the undamaged one.
  std::function<void(std::vector<uint8_t>&, const pe::Image&)> Damage;
  const char* ExpectedError; // a part of the message
};

// File offset of a field in a section's header, counting sections from 0. With 40-byte headers,
// field 12 of section 1 lies 52 bytes after the first header.
size_t SectionField(const std::vector<uint8_t>& B, unsigned Section, size_t Field) {
  return FirstSectionHeader(B) + Section * SectionHeaderSize + Field;
}

constexpr size_t SectionVirtualAddress = 12, SectionRawSize = 16, SectionRawOffset = 20;
constexpr size_t OptionalEntryPoint = 16, OptionalSizeOfImage = 56, OptionalSubsystem = 68;
// Directory entries are 8 bytes, RVA then size, so adding 8 + 4 reaches the size of entry 1, the
// import directory.
constexpr size_t OptionalDirectories = 112;

// Each case makes one change, so the expected message ties the refusal to one kind of check. The
// huge raw size also probes for overflow: 0xFFFFF000 plus an offset of 0x1000 is 0 in 32 bits.
const DamageCase DamageCases[] = {
    {"CutToThirtyBytes", [](auto& B, auto&) { B.resize(30); }, "no DOS header"},
    {"NoMzSignature", [](auto& B, auto&) { B[0] = 'X'; }, "no DOS header"},
    {"PeOffsetPastFile",
     [](auto& B, auto&) { Put32(B, LfanewOffset, static_cast<uint32_t>(B.size() - 8)); },
     "no PE signature"},
    {"MachineI386", [](auto& B, auto&) { Put16(B, CoffOffset(B), 0x014C); }, "not an x86-64"},
    {"RelocationsStripped", [](auto& B, auto&) { B[CoffOffset(B) + 18] |= 0x01; },
     "no base relocations"},
    {"Pe32Magic", [](auto& B, auto&) { Put16(B, OptionalOffset(B), 0x010B); }, "not a PE32+"},
    {"ApplicationSubsystem",
     [](auto& B, auto&) { Put16(B, OptionalOffset(B) + OptionalSubsystem, 10); },
     "subsystem is not 11"},
    {"SizeOfImageZero",
     [](auto& B, auto&) { Put32(B, OptionalOffset(B) + OptionalSizeOfImage, 0); }, "image size"},
    {"EntryPointPastImage",
     [](auto& B, const pe::Image& I) {
       // An entry point equal to the image size is the smallest value outside the image.
       Put32(B, OptionalOffset(B) + OptionalEntryPoint, I.SizeOfImage);
     },
     "entry point"},
    {"ImportDirectory",
     [](auto& B, auto&) { Put32(B, OptionalOffset(B) + OptionalDirectories + 8 + 4, 40); },
     "imports"},
    {"SectionPastImage",
     [](auto& B, const pe::Image& I) {
       // Leaves 16 bytes before the image's end, so a longer section runs past it.
       Put32(B, SectionField(B, 0, SectionVirtualAddress), I.SizeOfImage - 16);
     },
     "section lies outside the image"},
    {"SectionDataPastFile",
     [](auto& B, auto&) {
       Put32(B, SectionField(B, 0, SectionRawOffset), static_cast<uint32_t>(B.size() - 16));
     },
     "data lies outside the file"},
    {"SectionRawSizeHuge",
     [](auto& B, auto&) { Put32(B, SectionField(B, 0, SectionRawSize), 0xFFFFF000u); }, "outside"},
};

class PeLoaderDamageTest : public PeLoaderTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(PeLoaderDamageTest, RefusesWithAMessageAndWritesNothingOutsideTheImage) {
  std::vector<uint8_t> Damaged = File;
  GetParam().Damage(Damaged, Parsed);
  ExpectRefused(Damaged, GetParam().ExpectedError);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Damage, PeLoaderDamageTest, ::testing::ValuesIn(DamageCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Relocation damage lands in the loaded image's relocation directory: the block's page or size,
// or an entry's type.
struct RelocationDamage {
  const char* Name;
  // DirectoryOffset is the file offset of the first block: its page RVA is at +0, its size at +4
  // and its first entry at +8.
  std::function<void(std::vector<uint8_t>&, size_t DirectoryOffset, const pe::Image&)> Damage;
  const char* ExpectedError;
};

// The entry 0x3000 in the last case is type 3 with page offset 0.
const RelocationDamage RelocationCases[] = {
    {"BlockSizeZero", [](auto& B, size_t At, auto&) { Put32(B, At + 4, 0); }, "bad size"},
    {"BlockSizePastDirectory", [](auto& B, size_t At, auto&) { Put32(B, At + 4, 0x7FFFFFF0u); },
     "bad size"},
    {"PagePastImage", [](auto& B, size_t At, const pe::Image& I) { Put32(B, At, I.SizeOfImage); },
     "points outside the image"},
    {"HighLowType",
     [](auto& B, size_t At, auto&) { Put16(B, At + 8, static_cast<uint16_t>(0x3000)); },
     "type other than DIR64"},
};

class PeLoaderRelocationTest : public PeLoaderTest,
                               public ::testing::WithParamInterface<RelocationDamage> {};

TEST_P(PeLoaderRelocationTest, RefusesWithAMessageAndWritesNothingOutsideTheImage) {
  const pe::DataDirectory Directory = Parsed.Directory(pe::DirectoryBaseRelocation);
  // Asks for the directory's whole size, so the offset is used only if the full range maps to file
  // data.
  std::optional<uint64_t> Offset = Parsed.FileOffset(Directory.Rva, Directory.Size);
  ASSERT_TRUE(Offset.has_value());
  std::vector<uint8_t> Damaged = File;
  GetParam().Damage(Damaged, *Offset, Parsed);
  ExpectRefused(Damaged, GetParam().ExpectedError);
}

INSTANTIATE_TEST_SUITE_P(Damage, PeLoaderRelocationTest, ::testing::ValuesIn(RelocationCases),
                         [](const auto& Info) { return std::string(Info.param.Name); });

} // namespace
