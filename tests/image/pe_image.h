// A small reader of PE32+ images, enough to check the headers, sections and base relocations of the
// driver image. Every read is bounds-checked: a malformed image gives an error text, never a read
// past the buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe {

constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t OptionalMagicPe32Plus = 0x20B;
constexpr uint16_t SubsystemEfiBootServiceDriver = 11;
constexpr uint16_t FileRelocsStripped = 0x0001;
constexpr uint32_t SectionMemExecute = 0x20000000;

// Data directory indices.
constexpr unsigned DirectoryImport = 1;
constexpr unsigned DirectoryBaseRelocation = 5;
constexpr unsigned DirectoryTls = 9;
constexpr unsigned DirectoryImportAddressTable = 12;
constexpr unsigned DirectoryDelayImport = 13;

// Base relocation entry types.
constexpr unsigned RelocationAbsolute = 0; // padding, no fix-up
constexpr unsigned RelocationDir64 = 10;

struct DataDirectory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

struct Section {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct Image {
  std::vector<uint8_t> Bytes;
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t OptionalMagic = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint16_t Subsystem = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;

  DataDirectory Directory(unsigned Index) const;
  // The section whose virtual range holds [Rva, Rva + Length), if any.
  const Section* SectionAt(uint32_t Rva, uint32_t Length) const;
  // The file offset of [Rva, Rva + Length) when those bytes are all stored in the file.
  std::optional<uint64_t> FileOffset(uint32_t Rva, uint32_t Length) const;
};

struct RelocationBlock {
  uint32_t PageRva = 0;
  uint32_t BlockSize = 0;
  std::vector<uint16_t> Entries; // type in bits 15-12, offset in the page in bits 11-0
};

// Parses the DOS header, the PE signature, the COFF header, the PE32+ optional header with its data
// directories and the section table. On failure returns false and sets Error.
bool Parse(std::vector<uint8_t> Bytes, Image& Result, std::string& Error);

// Splits the base relocation directory into its blocks. Fails unless the blocks exactly fill the
// directory, each block is at least its 8-byte header and a multiple of 4 bytes long, and the
// directory's bytes lie in the file.
bool ParseRelocationBlocks(const Image& Source, std::vector<RelocationBlock>& Blocks,
                           std::string& Error);

std::optional<uint64_t> ReadU64(const std::vector<uint8_t>& Bytes, uint64_t Offset);

} // namespace pe
