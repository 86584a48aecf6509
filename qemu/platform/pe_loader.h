// The PE32+ loader of the test platform: it checks a driver image's headers, copies its sections
// into memory it allocates and applies its base relocations. Every field is checked against the
// file and the image size before it is used, so that a malformed module is refused with a message
// and nothing is written outside the allocated image.
#pragma once

#include <stdint.h>

struct LoadedPeImage {
  uint64_t Base;
  uint64_t Size;
  uint64_t EntryPoint;
};

// Returns memory of Size bytes for the image, or null.
typedef void* (*ImageAllocator)(uint64_t Size);

// Loads File[0, FileSize). Returns null on success, otherwise a message saying what was wrong.
const char* LoadPeImage(const uint8_t* File, uint64_t FileSize, ImageAllocator Allocate,
                        LoadedPeImage* Result);
