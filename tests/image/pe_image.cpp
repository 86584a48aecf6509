/*
 * Decodes a PE32+ file held in memory into headers, sections and base relocation blocks. Parse
 * first moves the bytes into the Image, then goes from the DOS header to the COFF header, the
 * optional header and the section table, finding each from the one before. Image::FileOffset maps
 * an RVA to a file position through SectionAt, and ParseRelocationBlocks relies on it to find its
 * directory, so it works on an Image that Parse has filled. Checks against the file length go
 * through InFile, and failures return false with a text in the caller's string.
 */
#include "tests/image/pe_image.h"

#include <utility>

namespace pe {
namespace {

constexpr uint64_t DosLfanewOffset = 0x3C;
constexpr uint64_t CoffHeaderSize = 20;
constexpr uint64_t SectionHeaderSize = 40;
constexpr uint64_t RelocationBlockHeaderSize = 8;

// Offsets in the PE32+ optional header.
constexpr uint64_t OptAddressOfEntryPoint = 16;
constexpr uint64_t OptImageBase = 24;
constexpr uint64_t OptSizeOfImage = 56;
constexpr uint64_t OptSubsystem = 68;
constexpr uint64_t OptNumberOfRvaAndSizes = 108;
constexpr uint64_t OptDataDirectories = 112;

bool InFile(const std::vector<uint8_t>& Bytes, uint64_t Offset, uint64_t Length) {
  // Subtracting after the first test avoids forming Offset + Length, which could wrap. In a file
  // of 100 bytes, offset 96 passes with length 4 and fails with 5.
  return Offset <= Bytes.size() && Length <= Bytes.size() - Offset;
}

// Has no range check of its own: callers test with InFile first. Width must not exceed 8. The
// bytes 34 12 give 0x34 | 0x12 << 8 = 0x1234.
uint64_t ReadLittleEndian(const std::vector<uint8_t>& Bytes, uint64_t Offset, unsigned Width) {
  uint64_t Value = 0;
  for (unsigned Index = 0; Index < Width; Index++) {
    Value |= static_cast<uint64_t>(Bytes[Offset + Index]) << (8 * Index);
  }
  return Value;
}

// Reads fields of one header; the first read past the end of the file makes Failed true and all
// later reads return 0.
class FieldReader {
public:
  // Keeps a reference, so the vector must outlive the reader.
  FieldReader(const std::vector<uint8_t>& Bytes, uint64_t Base) : Bytes_(Bytes), Base_(Base) {}

  uint64_t Read(uint64_t Offset, unsigned Width) {
    // The wrap test must come before the addition, because InFile would see only the wrapped sum.
    if (Failed || Base_ > UINT64_MAX - Offset || !InFile(Bytes_, Base_ + Offset, Width)) {
      Failed = true;
      return 0;
    }
    return ReadLittleEndian(Bytes_, Base_ + Offset, Width);
  }
  uint16_t U16(uint64_t Offset) { return static_cast<uint16_t>(Read(Offset, 2)); }
  uint32_t U32(uint64_t Offset) { return static_cast<uint32_t>(Read(Offset, 4)); }
  uint64_t U64(uint64_t Offset) { return Read(Offset, 8); }

  bool Failed = false;

private:
  const std::vector<uint8_t>& Bytes_;
  uint64_t Base_;
};

bool Fail(std::string& Error, std::string Text) {
  Error = std::move(Text);
  return false;
}

bool ParseSections(Image& Result, uint64_t TableOffset, uint16_t Count, std::string& Error) {
  for (uint16_t Index = 0; Index < Count; Index++) {
    const uint64_t Offset = TableOffset + Index * SectionHeaderSize;
    if (!InFile(Result.Bytes, Offset, SectionHeaderSize)) {
      return Fail(Error, "section table runs past the end of the file");
    }
    FieldReader Header(Result.Bytes, Offset);
    Section Entry;
    // A name of exactly 8 characters has no terminating zero, so the loop stops at 8 as well as at
    // a zero.
    for (uint64_t Position = 0; Position < 8 && Result.Bytes[Offset + Position] != 0; Position++) {
      Entry.Name.push_back(static_cast<char>(Result.Bytes[Offset + Position]));
    }
    Entry.VirtualSize = Header.U32(8);
    Entry.VirtualAddress = Header.U32(12);
    Entry.SizeOfRawData = Header.U32(16);
    Entry.PointerToRawData = Header.U32(20);
    Entry.Characteristics = Header.U32(36);
    // Checked once here, so that offsets FileOffset later derives from this section stay inside
    // Bytes.
    if (!InFile(Result.Bytes, Entry.PointerToRawData, Entry.SizeOfRawData)) {
      return Fail(Error, "raw data of section " + Entry.Name + " lies outside the file");
    }
    Result.Sections.push_back(Entry);
  }
  return true;
}

} // namespace

// An index past the stored directories gives RVA 0 and size 0, the same as an empty entry.
DataDirectory Image::Directory(unsigned Index) const {
  return Index < Directories.size() ? Directories[Index] : DataDirectory{};
}

const Section* Image::SectionAt(uint32_t Rva, uint32_t Length) const {
  for (const Section& Entry : Sections) {
    // The sums are 64 bits wide because RVA 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and
    // seem to fit.
    const uint64_t Start = Entry.VirtualAddress;
    const uint64_t End = Start + Entry.VirtualSize;
    if (Rva >= Start && static_cast<uint64_t>(Rva) + Length <= End) {
      return &Entry;
    }
  }
  return nullptr;
}

std::optional<uint64_t> Image::FileOffset(uint32_t Rva, uint32_t Length) const {
  const Section* Entry = SectionAt(Rva, Length);
  if (Entry == nullptr) {
    return std::nullopt;
  }
  const uint64_t InSection = Rva - Entry->VirtualAddress;
  // A section can be larger in memory than in the file. With 0x200 raw bytes, 8 bytes at 0x1F8 end
  // at 0x200 and are stored; 8 bytes at 0x1FC are not.
  if (InSection + Length > Entry->SizeOfRawData) {
    return std::nullopt; // the bytes are zero fill, not stored in the file
  }
  return Entry->PointerToRawData + InSection;
}

std::optional<uint64_t> ReadU64(const std::vector<uint8_t>& Bytes, uint64_t Offset) {
  if (!InFile(Bytes, Offset, 8)) {
    return std::nullopt;
  }
  return ReadLittleEndian(Bytes, Offset, 8);
}

bool Parse(std::vector<uint8_t> Bytes, Image& Result, std::string& Error) {
  // Clears what an earlier parse left, since directories and sections are appended. After a
  // failure Result stays partly filled.
  Result = Image{};
  Result.Bytes = std::move(Bytes);
  const std::vector<uint8_t>& Data = Result.Bytes;

  if (!InFile(Data, 0, DosLfanewOffset + 4) || Data[0] != 'M' || Data[1] != 'Z') {
    return Fail(Error, "no DOS header (MZ)");
  }
  // Held in 64 bits, so adding header sizes to this 32-bit field cannot wrap.
  const uint64_t PeOffset = ReadLittleEndian(Data, DosLfanewOffset, 4);
  if (!InFile(Data, PeOffset, 4 + CoffHeaderSize) || Data[PeOffset] != 'P' ||
      Data[PeOffset + 1] != 'E' || Data[PeOffset + 2] != 0 || Data[PeOffset + 3] != 0) {
    return Fail(Error, "no PE signature at e_lfanew");
  }

  FieldReader Coff(Data, PeOffset + 4);
  Result.Machine = Coff.U16(0);
  const uint16_t NumberOfSections = Coff.U16(2);
  const uint16_t SizeOfOptionalHeader = Coff.U16(16);
  Result.FileCharacteristics = Coff.U16(18);

  const uint64_t OptionalOffset = PeOffset + 4 + CoffHeaderSize;
  if (!InFile(Data, OptionalOffset, SizeOfOptionalHeader)) {
    return Fail(Error, "optional header runs past the end of the file");
  }
  FieldReader Optional(Data, OptionalOffset);
  Result.OptionalMagic = Optional.U16(0);
  if (Optional.Failed || Result.OptionalMagic != OptionalMagicPe32Plus) {
    return Fail(Error, "optional header is not PE32+");
  }
  // FieldReader knows only the end of the file. This test keeps the fixed fields inside the
  // optional header and the subtraction below from going negative.
  if (SizeOfOptionalHeader < OptDataDirectories) {
    return Fail(Error, "optional header too short for PE32+");
  }
  Result.AddressOfEntryPoint = Optional.U32(OptAddressOfEntryPoint);
  Result.ImageBase = Optional.U64(OptImageBase);
  Result.SizeOfImage = Optional.U32(OptSizeOfImage);
  Result.Subsystem = Optional.U16(OptSubsystem);
  const uint32_t DirectoryCount = Optional.U32(OptNumberOfRvaAndSizes);
  // A header of 240 bytes leaves (240 - 112) / 8 = 16 directories. Dividing the room avoids
  // multiplying a count taken from the file.
  if (DirectoryCount > (SizeOfOptionalHeader - OptDataDirectories) / 8) {
    return Fail(Error, "data directories do not fit in the optional header");
  }
  for (uint32_t Index = 0; Index < DirectoryCount; Index++) {
    DataDirectory Entry;
    Entry.Rva = Optional.U32(OptDataDirectories + 8 * Index);
    Entry.Size = Optional.U32(OptDataDirectories + 8 * Index + 4);
    Result.Directories.push_back(Entry);
  }
  if (Optional.Failed) {
    return Fail(Error, "optional header truncated");
  }
  // The section table follows the declared size of the optional header, which may be more than its
  // directories fill.
  return ParseSections(Result, OptionalOffset + SizeOfOptionalHeader, NumberOfSections, Error);
}

bool ParseRelocationBlocks(const Image& Source, std::vector<RelocationBlock>& Blocks,
                           std::string& Error) {
  Blocks.clear();
  const DataDirectory Directory = Source.Directory(DirectoryBaseRelocation);
  // An absent directory reads as RVA 0 and size 0, which ends in the error below unless a section
  // starts at RVA 0.
  const std::optional<uint64_t> Start = Source.FileOffset(Directory.Rva, Directory.Size);
  if (!Start) {
    return Fail(Error, "base relocation directory is not stored in a section of the file");
  }
  uint64_t Position = 0;
  while (Position < Directory.Size) {
    if (Directory.Size - Position < RelocationBlockHeaderSize) {
      return Fail(Error, "truncated relocation block header");
    }
    FieldReader Header(Source.Bytes, *Start + Position);
    RelocationBlock Block;
    Block.PageRva = Header.U32(0);
    Block.BlockSize = Header.U32(4);
    // The minimum of 8 also guarantees progress: a size of 0 would keep Position where it is for
    // ever. A size of 12 holds (12 - 8) / 2 = 2 entries. On an error Blocks keeps the blocks read
    // before this one.
    if (Block.BlockSize < RelocationBlockHeaderSize || Block.BlockSize % 4 != 0 ||
        Block.BlockSize > Directory.Size - Position) {
      return Fail(Error, "relocation block at directory offset " + std::to_string(Position) +
                             " has a bad size " + std::to_string(Block.BlockSize));
    }
    for (uint64_t Entry = RelocationBlockHeaderSize; Entry < Block.BlockSize; Entry += 2) {
      Block.Entries.push_back(Header.U16(Entry));
    }
    Blocks.push_back(std::move(Block));
    // Block has been moved from by now, so the size comes from the stored element.
    Position += Blocks.back().BlockSize;
  }
  return true;
}

} // namespace pe
