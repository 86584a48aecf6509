// The PE reader must refuse a damaged image with a reason instead of reading past the buffer or
// accepting it. Each case damages one field of the real driver image.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/image/driver_image_files.h"
#include "tests/image/image_bytes.h"
#include "tests/image/pe_image.h"

namespace {

using namespace image_bytes;

// One way to spoil the image: Damage edits the bytes in place, and ExpectedError is a part of the
// error text, not the whole of it.
struct DamageCase {
  const char* Name;
  std::function<void(std::vector<uint8_t>&)> Damage;
  const char* ExpectedError;
};

// SetUp loads the image and proves that Parse accepts it undamaged, so a later refusal can only
// come from the damage. Without a configured image the tests are skipped.
class PeReaderTest : public ::testing::TestWithParam<DamageCase> {
protected:
  void SetUp() override {
    if (driver_image::ImagePath().empty()) {
      GTEST_SKIP() << "no driver image configured (cmake -DEFI_IMAGE=<path to cpu_driver.efi>)";
    }
    std::string Error;
    ASSERT_TRUE(driver_image::ReadFile(driver_image::ImagePath(), Original, Error)) << Error;
    pe::Image Intact;
    ASSERT_TRUE(pe::Parse(Original, Intact, Error)) << Error;
  }

  std::vector<uint8_t> Original;
};

TEST_P(PeReaderTest, RejectsDamagedImage) {
  std::vector<uint8_t> Bytes = Original;
  GetParam().Damage(Bytes);
  pe::Image Image;
  std::string Error;
  ASSERT_FALSE(pe::Parse(Bytes, Image, Error));
  EXPECT_NE(Error.find(GetParam().ExpectedError), std::string::npos) << Error;
}

// Parse stops at its first error, so a case must leave all earlier checks passing. An e_lfanew of
// size - 2 leaves 2 bytes where the signature and COFF header need 24. Cutting the optional header
// to 50 bytes falls short of the 112 that PE32+ needs. 0x10000 directories would take 0x80000
// bytes, more than the 16-bit header size can express.
const DamageCase DamageCases[] = {
    {"TruncatedDosHeader", [](std::vector<uint8_t>& B) { B.resize(0x20); }, "no DOS header"},
    {"NoMzSignature", [](std::vector<uint8_t>& B) { B[1] = 'X'; }, "no DOS header"},
    {"LfanewPastEnd",
     [](std::vector<uint8_t>& B) { Put32(B, LfanewOffset, static_cast<uint32_t>(B.size() - 2)); },
     "no PE signature"},
    {"LfanewHuge", [](std::vector<uint8_t>& B) { Put32(B, LfanewOffset, 0xFFFFFFF0u); },
     "no PE signature"},
    {"WrongPeSignature", [](std::vector<uint8_t>& B) { B[PeOffset(B) + 2] = 'X'; },
     "no PE signature"},
    {"Pe32Magic", [](std::vector<uint8_t>& B) { Put16(B, OptionalOffset(B), 0x10B); }, "not PE32+"},
    {"OptionalHeaderTruncated", [](std::vector<uint8_t>& B) { B.resize(OptionalOffset(B) + 50); },
     "optional header runs past"},
    {"TooManyDataDirectories",
     [](std::vector<uint8_t>& B) { Put32(B, OptionalOffset(B) + 108, 0x10000); },
     "data directories do not fit"},
    {"SectionDataPastEnd",
     [](std::vector<uint8_t>& B) {
       // The file size is the first offset past the data. InFile accepts it for a length of 0, so
       // the case needs a first section that has raw data.
       Put32(B, FirstSectionHeader(B) + 20, static_cast<uint32_t>(B.size()));
     },
     "lies outside the file"},
    {"SectionTableTruncated", [](std::vector<uint8_t>& B) { B.resize(FirstSectionHeader(B) + 20); },
     "section table runs past"},
};

INSTANTIATE_TEST_SUITE_P(Damage, PeReaderTest, ::testing::ValuesIn(DamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& Info) {
                           // The name becomes part of the test's name, where GoogleTest allows
                           // only letters, digits and underscores.
                           return std::string(Info.param.Name);
                         });

// Damaged relocation blocks: the first block's size field, set to a value that cannot be right.
class RelocationReaderTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RelocationReaderTest, RejectsBadBlockSize) {
  if (driver_image::ImagePath().empty()) {
    GTEST_SKIP() << "no driver image configured";
  }
  std::vector<uint8_t> Bytes;
  std::string Error;
  ASSERT_TRUE(driver_image::ReadFile(driver_image::ImagePath(), Bytes, Error)) << Error;
  pe::Image Image;
  ASSERT_TRUE(pe::Parse(Bytes, Image, Error)) << Error;
  const pe::DataDirectory Directory = Image.Directory(pe::DirectoryBaseRelocation);
  const std::optional<uint64_t> Start = Image.FileOffset(Directory.Rva, Directory.Size);
  ASSERT_TRUE(Start) << "the image has no stored relocation directory";

  // If the directory size is a multiple of 4, so is this value, and the block is refused only for
  // reaching past the directory.
  const uint32_t BlockSize = GetParam() == 0 ? Directory.Size + 4 : GetParam();
  // The size is the second 32-bit field of the block, after the page RVA. Image holds its own copy
  // of the bytes, so the change counts only after the second Parse.
  Put32(Bytes, *Start + 4, BlockSize);
  ASSERT_TRUE(pe::Parse(Bytes, Image, Error)) << Error;
  std::vector<pe::RelocationBlock> Blocks;
  EXPECT_FALSE(pe::ParseRelocationBlocks(Image, Blocks, Error)) << "block size " << BlockSize;
  EXPECT_NE(Error.find("bad size"), std::string::npos) << Error;
}

// 0 stands for "4 bytes more than the whole directory"; 4 and 7 are shorter than a block header,
// 10 is not a multiple of 4.
INSTANTIATE_TEST_SUITE_P(BlockSizes, RelocationReaderTest, ::testing::Values(0u, 4u, 7u, 10u));

} // namespace
