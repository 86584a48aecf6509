/*
 * Derives the link map's path from the configured image path, and loads a whole file into memory
 * for the image tests.
 */
#include "tests/image/driver_image_files.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace driver_image {

std::string ImagePath() {
  return EFI_IMAGE_PATH;
}

std::string MapPath() {
  std::filesystem::path Path(ImagePath());
  Path.replace_extension(".map");
  return Path.string();
}

bool ReadFile(const std::string& Path, std::vector<uint8_t>& Bytes, std::string& Error) {
  std::ifstream Stream(Path, std::ios::binary);
  if (!Stream) {
    Error = "cannot open " + Path + " (build the image first: make -f efi/efi.mk)";
    return false;
  }
  // Stream buffer iterators skip no whitespace, so binary data arrives unchanged.
  Bytes.assign(std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>());
  return true;
}

} // namespace driver_image
