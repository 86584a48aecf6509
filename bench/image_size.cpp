// What the driver image takes in flash: the file's size against its 40 KiB budget, the headers, and
// each section's size in the file and in memory once loaded.
//
// Run it with `make bench` (which builds the image first), or with the image's path as argument.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/image/pe_image.h"

namespace {

constexpr uint64_t ImageBudgetBytes = 40 * 1024;
constexpr uint32_t SectionMemRead = 0x40000000;
constexpr uint32_t SectionMemWrite = 0x80000000;

std::string Access(uint32_t Characteristics) {
  std::string Text;
  Text += (Characteristics & SectionMemRead) != 0 ? 'r' : '-';
  Text += (Characteristics & SectionMemWrite) != 0 ? 'w' : '-';
  Text += (Characteristics & pe::SectionMemExecute) != 0 ? 'x' : '-';
  return Text;
}

// The headers end where the first section's data begins.
uint64_t HeaderBytes(const pe::Image& Image) {
  uint64_t End = Image.Bytes.size();
  for (const pe::Section& Entry : Image.Sections) {
    if (Entry.SizeOfRawData != 0 && Entry.PointerToRawData < End) {
      End = Entry.PointerToRawData;
    }
  }
  return End;
}

} // namespace

int main(int argc, char** argv) {
  const std::string Path = argc > 1 ? argv[1] : "build/efi/cpu_driver.efi";
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    std::printf("cannot open %s (build the image first: make efi)\n", Path.c_str());
    return 1;
  }
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(Stream)),
                             std::istreambuf_iterator<char>());
  pe::Image Image;
  std::string Error;
  if (!pe::Parse(std::move(Bytes), Image, Error)) {
    std::printf("%s: %s\n", Path.c_str(), Error.c_str());
    return 1;
  }
  const uint64_t FileBytes = Image.Bytes.size();
  std::printf("Driver image %s: %llu bytes of %llu (%.1f of %.0f KiB, %lld bytes to spare)\n",
              Path.c_str(), static_cast<unsigned long long>(FileBytes),
              static_cast<unsigned long long>(ImageBudgetBytes), FileBytes / 1024.0,
              ImageBudgetBytes / 1024.0,
              static_cast<long long>(ImageBudgetBytes) - static_cast<long long>(FileBytes));
  std::printf("  %-8s %6s %9s %9s\n", "section", "access", "in file", "in memory");
  std::printf("  %-8s %6s %9llu %9s\n", "headers", "",
              static_cast<unsigned long long>(HeaderBytes(Image)), "");
  for (const pe::Section& Entry : Image.Sections) {
    std::printf("  %-8s %6s %9u %9u\n", Entry.Name.c_str(), Access(Entry.Characteristics).c_str(),
                Entry.SizeOfRawData, Entry.VirtualSize);
  }
  std::printf("  loaded image %u bytes\n", Image.SizeOfImage);
  return FileBytes <= ImageBudgetBytes ? 0 : 1;
}
