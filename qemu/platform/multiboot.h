// The multiboot v1 information record as the boot loader leaves it, the parts the platform reads.
#pragma once

#include <stdint.h>

constexpr uint32_t MultibootBootloaderMagic = 0x2BADB002;
constexpr uint32_t MultibootInfoMemoryMap = 1 << 6;
constexpr uint32_t MultibootInfoModules = 1 << 3;
constexpr uint32_t MultibootMemoryAvailable = 1;

struct __attribute__((packed)) MultibootInfo {
  uint32_t Flags;
  uint32_t MemoryLower;
  uint32_t MemoryUpper;
  uint32_t BootDevice;
  uint32_t CommandLine;
  uint32_t ModuleCount;
  uint32_t ModuleAddress;
  uint32_t Symbols[4];
  uint32_t MemoryMapLength;
  uint32_t MemoryMapAddress;
};
static_assert(__builtin_offsetof(MultibootInfo, ModuleCount) == 20);
static_assert(__builtin_offsetof(MultibootInfo, MemoryMapLength) == 44);
static_assert(__builtin_offsetof(MultibootInfo, MemoryMapAddress) == 48);

struct __attribute__((packed)) MultibootModule {
  uint32_t Start;
  uint32_t End;
  uint32_t String;
  uint32_t Reserved;
};
static_assert(sizeof(MultibootModule) == 16);

// Size gives the length of the rest of the entry, not counting Size itself.
struct __attribute__((packed)) MultibootMemoryEntry {
  uint32_t Size;
  uint64_t Base;
  uint64_t Length;
  uint32_t Type;
};
static_assert(sizeof(MultibootMemoryEntry) == 24);
