// Checks the built driver image as a firmware's image loader would see it: a relocatable PE32+
// x86-64 boot-service driver that enters at _ModuleEntryPoint, imports nothing and carries no C++
// runtime.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/image/driver_image_files.h"
#include "tests/image/link_map.h"
#include "tests/image/pe_image.h"

namespace {

// The image is stored in the firmware's flash, where its room is budgeted at 40 KiB.
constexpr uint64_t MaximumImageFileSize = 40 * 1024;
constexpr uint32_t RelocationPageSize = 4096;

class DriverImageTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (driver_image::ImagePath().empty()) {
      GTEST_SKIP() << "no driver image configured (cmake -DEFI_IMAGE=<path to cpu_driver.efi>)";
    }
    std::vector<uint8_t> Bytes;
    std::string Error;
    ASSERT_TRUE(driver_image::ReadFile(driver_image::ImagePath(), Bytes, Error)) << Error;
    ASSERT_TRUE(pe::Parse(std::move(Bytes), Image, Error))
        << driver_image::ImagePath() << ": " << Error;
  }

  link_map::LinkMap ReadMap() {
    std::vector<uint8_t> Bytes;
    std::string Error;
    EXPECT_TRUE(driver_image::ReadFile(driver_image::MapPath(), Bytes, Error)) << Error;
    return link_map::Parse(std::string(Bytes.begin(), Bytes.end()));
  }

  pe::Image Image;
};

TEST_F(DriverImageTest, IsRelocatablePe32PlusForX64) {
  EXPECT_EQ(Image.OptionalMagic, pe::OptionalMagicPe32Plus);
  EXPECT_EQ(Image.Machine, pe::MachineAmd64);
  EXPECT_EQ(Image.FileCharacteristics & pe::FileRelocsStripped, 0)
      << "the image is marked as not relocatable";
}

TEST_F(DriverImageTest, IsEfiBootServiceDriver) {
  EXPECT_EQ(Image.Subsystem, pe::SubsystemEfiBootServiceDriver);
}

TEST_F(DriverImageTest, EntersAtModuleEntryPoint) {
  const link_map::LinkMap Map = ReadMap();
  ASSERT_TRUE(Map.PreferredLoadAddress) << driver_image::MapPath() << " names no load address";
  EXPECT_EQ(*Map.PreferredLoadAddress, Image.ImageBase);
  const link_map::Symbol* Entry = Map.Find("_ModuleEntryPoint");
  ASSERT_NE(Entry, nullptr) << driver_image::MapPath() << " has no _ModuleEntryPoint";
  ASSERT_GE(Entry->Address, Image.ImageBase);

  EXPECT_EQ(Image.AddressOfEntryPoint, Entry->Address - Image.ImageBase);
  const pe::Section* Code = Image.SectionAt(Image.AddressOfEntryPoint, 1);
  ASSERT_NE(Code, nullptr) << "the entry point lies in no section";
  EXPECT_NE(Code->Characteristics & pe::SectionMemExecute, 0u)
      << "the entry point lies in " << Code->Name << ", which is not executable";
}

// Every fix-up must land on a 64-bit pointer stored in the image that points into the image, and
// no pointer may be fixed up twice: a loader that relocates the image would otherwise corrupt it.
TEST_F(DriverImageTest, BaseRelocationsAreWellFormed) {
  ASSERT_GT(Image.Directory(pe::DirectoryBaseRelocation).Size, 0u)
      << "no base relocations: the image cannot be loaded away from its preferred address";
  std::vector<pe::RelocationBlock> Blocks;
  std::string Error;
  ASSERT_TRUE(pe::ParseRelocationBlocks(Image, Blocks, Error)) << Error;
  ASSERT_FALSE(Blocks.empty());

  std::set<uint32_t> Targets;
  for (const pe::RelocationBlock& Block : Blocks) {
    EXPECT_EQ(Block.PageRva % RelocationPageSize, 0u) << "block page " << Block.PageRva;
    for (size_t Index = 0; Index < Block.Entries.size(); Index++) {
      const unsigned Type = Block.Entries[Index] >> 12;
      const uint32_t Target = Block.PageRva + (Block.Entries[Index] & 0xFFF);
      if (Type == pe::RelocationAbsolute) {
        EXPECT_EQ(Index, Block.Entries.size() - 1)
            << "padding entry inside block " << Block.PageRva;
        continue;
      }
      ASSERT_EQ(Type, pe::RelocationDir64) << "unexpected relocation type at " << Target;
      EXPECT_TRUE(Targets.insert(Target).second) << "pointer at " << Target << " relocated twice";
      const std::optional<uint64_t> Offset = Image.FileOffset(Target, 8);
      ASSERT_TRUE(Offset) << "relocated pointer at " << Target << " is not stored in the image";
      const uint64_t Pointer = *pe::ReadU64(Image.Bytes, *Offset);
      EXPECT_GE(Pointer, Image.ImageBase) << "pointer at " << Target;
      EXPECT_LE(Pointer, Image.ImageBase + Image.SizeOfImage) << "pointer at " << Target;
    }
  }
  EXPECT_FALSE(Targets.empty()) << "the relocation blocks hold only padding";
}

TEST_F(DriverImageTest, ImportsNothing) {
  for (unsigned Index :
       {pe::DirectoryImport, pe::DirectoryImportAddressTable, pe::DirectoryDelayImport}) {
    EXPECT_EQ(Image.Directory(Index).Rva, 0u) << "data directory " << Index;
    EXPECT_EQ(Image.Directory(Index).Size, 0u) << "data directory " << Index;
  }
  for (const pe::Section& Entry : Image.Sections) {
    EXPECT_NE(Entry.Name, ".idata");
  }
}

// Thread-local storage needs a runtime to set it up; the firmware has none.
TEST_F(DriverImageTest, HasNoThreadLocalStorage) {
  EXPECT_EQ(Image.Directory(pe::DirectoryTls).Size, 0u);
  for (const pe::Section& Entry : Image.Sections) {
    EXPECT_NE(Entry.Name, ".tls");
  }
}

// Names that only a C++ or C runtime defines or needs, in the Microsoft and the Itanium mangling.
// The image links no runtime library, so any of them in the map means a piece of runtime was
// written into the driver or pulled in by a language feature the firmware cannot support.
TEST_F(DriverImageTest, ContainsNoCxxRuntime) {
  struct Forbidden {
    const char* Prefix;
    const char* What;
  };
  const Forbidden Names[] = {
      {"??2@", "operator new"},
      {"??3@", "operator delete"},
      {"??_U@", "operator new[]"},
      {"??_V@", "operator delete[]"},
      {"_Znw", "operator new"},
      {"_Zna", "operator new[]"},
      {"_Zdl", "operator delete"},
      {"_Zda", "operator delete[]"},
      {"??__E", "dynamic initializer of a global"},
      {"??__F", "exit-time destructor of a global"},
      {"??_7type_info", "RTTI"},
      {"??_R", "RTTI descriptor"},
      {"_ZTI", "RTTI"},
      {"__cxa_", "C++ ABI runtime"},
      {"__gxx_personality", "exception personality"},
      {"__CxxFrameHandler", "exception handling"},
      {"_CxxThrowException", "exception handling"},
      {"__C_specific_handler", "structured exception handling"},
      {"_Unwind_", "unwinder"},
      {"_purecall", "pure virtual call handler"},
      {"__chkstk", "stack probe"},
      {"___chkstk_ms", "stack probe"},
      {"__security_", "stack protector"},
      {"__GSHandlerCheck", "stack protector"},
      {"_Init_thread_", "thread-safe static initialisation"},
      {"_tls_", "thread-local storage"},
      {"atexit", "exit-time registration"},
      {"_onexit", "exit-time registration"},
      {"_fltused", "floating-point runtime"},
  };
  const link_map::LinkMap Map = ReadMap();
  ASSERT_NE(Map.Find("_ModuleEntryPoint"), nullptr) << "the link map lists no symbols";
  for (const link_map::Symbol& Symbol : Map.Symbols) {
    for (const Forbidden& Name : Names) {
      EXPECT_NE(Symbol.Name.rfind(Name.Prefix, 0), 0u)
          << Symbol.Name << " in the image: " << Name.What;
    }
  }
}

TEST_F(DriverImageTest, FitsInFlash) {
  EXPECT_LE(Image.Bytes.size(), MaximumImageFileSize);
}

} // namespace
