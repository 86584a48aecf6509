// Where the image tests find the driver image built by the efi build, and its link map beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace driver_image {

// The image path the build configured (EFI_IMAGE_PATH); empty when the build was configured without
// one, in which case the image tests skip.
std::string ImagePath();
// The link map the linker wrote beside the image: same directory and name, extension .map.
std::string MapPath();

// Reads a whole file. On failure returns false and sets Error to a message naming the file.
bool ReadFile(const std::string& Path, std::vector<uint8_t>& Bytes, std::string& Error);

} // namespace driver_image
