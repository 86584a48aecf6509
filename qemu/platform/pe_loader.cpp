// Reads the DOS header, the PE signature, the COFF header, the PE32+ optional header and the
// section table, then places the image. Offsets and sizes from the file are 32-bit; all sums are
// done in 64 bits, so that no check can wrap.
#include "qemu/platform/pe_loader.h"

namespace {

// Turns an untrusted PE file into a relocated image in memory. LoadPeImage drives the steps:
// ReadHeaders validates the file and fills Headers, the allocator supplies the memory, the headers
// are copied and the rest zeroed, CopySections places the sections and Relocate patches addresses.
// Each step relies on the checks of the one before, so the order matters. A step reports failure
// by returning a message, and null means go on.
constexpr uint16_t MachineAmd64 = 0x8664;
constexpr uint16_t OptionalMagicPe32Plus = 0x20B;
constexpr uint16_t SubsystemEfiBootServiceDriver = 11;
constexpr uint16_t CharacteristicExecutable = 0x0002;
constexpr uint16_t CharacteristicRelocsStripped = 0x0001;
constexpr uint64_t CoffHeaderSize = 20;
constexpr uint64_t SectionHeaderSize = 40;
constexpr uint64_t OptionalHeaderFixedSize = 112; // up to and including NumberOfRvaAndSizes
constexpr uint32_t DirectoryImport = 1;
constexpr uint32_t DirectoryBaseRelocation = 5;
constexpr uint16_t RelocationAbsolute = 0;
constexpr uint16_t RelocationDir64 = 10;
constexpr uint64_t MaximumImageSize = 64ull << 20;

// Assembles little-endian values byte by byte, so fields may sit at odd addresses in the file or
// image.
uint16_t Read16(const uint8_t* At) {
  return uint16_t(At[0] | (At[1] << 8));
}
uint32_t Read32(const uint8_t* At) {
  // The casts come before the shifts: a top byte of 0x80 or more would otherwise be shifted into
  // the sign bit of an int.
  return uint32_t(At[0]) | (uint32_t(At[1]) << 8) | (uint32_t(At[2]) << 16) |
         (uint32_t(At[3]) << 24);
}
uint64_t Read64(const uint8_t* At) {
  return uint64_t(Read32(At)) | (uint64_t(Read32(At + 4)) << 32);
}

// Compares by subtraction so that Offset + Length is never formed. With Limit 100 and Offset 90, a
// Length of 20 fails because only 10 remain. An empty range at exactly Limit passes.
bool Within(uint64_t Offset, uint64_t Length, uint64_t Limit) {
  return Offset <= Limit && Length <= Limit - Offset;
}

struct Headers {
  uint64_t CoffOffset;
  uint16_t SectionCount;
  uint64_t OptionalOffset;
  uint64_t OptionalSize;
  uint32_t EntryPoint;
  uint64_t ImageBase;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t DirectoryCount;
};

// Returns false both for an index the header does not cover and for an entry of size 0, so callers
// treat the two alike. It does no bounds check on the file itself: ReadHeaders must have checked
// DirectoryCount first.
bool Directory(const uint8_t* File, const Headers& H, uint32_t Index, uint32_t* Rva,
               uint32_t* Size) {
  *Rva = 0;
  *Size = 0;
  if (Index >= H.DirectoryCount) {
    return false;
  }
  const uint8_t* Entry = File + H.OptionalOffset + OptionalHeaderFixedSize + 8 * Index;
  *Rva = Read32(Entry);
  *Size = Read32(Entry + 4);
  return *Size != 0;
}

const char* ReadHeaders(const uint8_t* File, uint64_t FileSize, Headers* H) {
  // 64 bytes cover the DOS header, including the PE offset read from 0x3C below.
  if (FileSize < 64 || File[0] != 'M' || File[1] != 'Z') {
    return "not a PE image: no DOS header";
  }
  uint64_t PeOffset = Read32(File + 0x3C);
  // Within must come first, since the signature is read only if the offset lies inside the file.
  // The 24 bytes checked also cover the COFF header reads.
  if (!Within(PeOffset, 4 + CoffHeaderSize, FileSize) || Read32(File + PeOffset) != 0x00004550) {
    return "not a PE image: no PE signature inside the file";
  }
  H->CoffOffset = PeOffset + 4;
  const uint8_t* Coff = File + H->CoffOffset;
  if (Read16(Coff) != MachineAmd64) {
    return "not an x86-64 image (machine is not 0x8664)";
  }
  H->SectionCount = Read16(Coff + 2);
  H->OptionalSize = Read16(Coff + 16);
  uint16_t Characteristics = Read16(Coff + 18);
  if ((Characteristics & CharacteristicExecutable) == 0) {
    return "not an executable image";
  }
  if ((Characteristics & CharacteristicRelocsStripped) != 0) {
    return "the image has no base relocations and cannot be placed";
  }
  H->OptionalOffset = H->CoffOffset + CoffHeaderSize;
  // The fixed 112 bytes hold the fields read below, the last being the four bytes at 108. This
  // also keeps the subtraction in the directory check from going below 0.
  if (H->OptionalSize < OptionalHeaderFixedSize ||
      !Within(H->OptionalOffset, H->OptionalSize, FileSize)) {
    return "the optional header is too short or lies outside the file";
  }
  const uint8_t* Optional = File + H->OptionalOffset;
  if (Read16(Optional) != OptionalMagicPe32Plus) {
    return "not a PE32+ image (optional header magic is not 0x20B)";
  }
  if (Read16(Optional + 68) != SubsystemEfiBootServiceDriver) {
    return "not an EFI boot-service driver (subsystem is not 11)";
  }
  H->EntryPoint = Read32(Optional + 16);
  H->ImageBase = Read64(Optional + 24);
  H->SizeOfImage = Read32(Optional + 56);
  H->SizeOfHeaders = Read32(Optional + 60);
  H->DirectoryCount = Read32(Optional + 108);
  // Sixteen directories take 128 bytes, so they need an optional header of at least 240. The
  // product is widened because a count from the file could overflow 32 bits.
  if (uint64_t(H->DirectoryCount) * 8 > H->OptionalSize - OptionalHeaderFixedSize) {
    return "the data directories do not fit in the optional header";
  }
  if (H->SizeOfImage == 0 || H->SizeOfImage > MaximumImageSize) {
    return "the image size is 0 or larger than 64 MiB";
  }
  uint64_t SectionTable = H->OptionalOffset + H->OptionalSize;
  if (H->SectionCount == 0 ||
      !Within(SectionTable, uint64_t(H->SectionCount) * SectionHeaderSize, FileSize)) {
    return "the section table is empty or lies outside the file";
  }
  // LoadPeImage copies SizeOfHeaders bytes from the file to the image, so the size must fit in
  // both. It must also cover the section table.
  if (H->SizeOfHeaders > H->SizeOfImage || H->SizeOfHeaders > FileSize ||
      SectionTable + uint64_t(H->SectionCount) * SectionHeaderSize > H->SizeOfHeaders) {
    return "the headers do not fit in the header size, the file or the image";
  }
  if (H->EntryPoint == 0 || H->EntryPoint >= H->SizeOfImage) {
    return "the entry point lies outside the image";
  }
  uint32_t Rva, Size;
  if (Directory(File, *H, DirectoryImport, &Rva, &Size)) {
    return "the image has imports, which a driver image must not have";
  }
  return nullptr;
}

// Places the sections at their virtual addresses. Image must already be zeroed past the headers,
// because bytes without file data are not written here.
const char* CopySections(const uint8_t* File, uint64_t FileSize, const Headers& H, uint8_t* Image) {
  const uint8_t* Section = File + H.OptionalOffset + H.OptionalSize;
  for (uint16_t Index = 0; Index < H.SectionCount; Index++, Section += SectionHeaderSize) {
    uint64_t VirtualSize = Read32(Section + 8);
    uint64_t VirtualAddress = Read32(Section + 12);
    uint64_t RawSize = Read32(Section + 16);
    uint64_t RawOffset = Read32(Section + 20);
    // Virtual size 0x1800 with raw size 0x2000 copies 0x1800, leaving out file padding; 0x3000
    // with 0x1000 copies 0x1000 and the rest stays zero. A virtual size of 0 falls back to the raw
    // size.
    uint64_t CopySize = VirtualSize != 0 && VirtualSize < RawSize ? VirtualSize : RawSize;
    uint64_t Extent = VirtualSize > RawSize ? VirtualSize : RawSize;
    if (VirtualAddress < H.SizeOfHeaders || !Within(VirtualAddress, Extent, H.SizeOfImage)) {
      return "a section lies outside the image or over its headers";
    }
    // A section with nothing to copy may carry any raw offset, so it is not checked.
    if (CopySize != 0 && !Within(RawOffset, CopySize, FileSize)) {
      return "a section's data lies outside the file";
    }
    for (uint64_t Byte = 0; Byte < CopySize; Byte++) {
      Image[VirtualAddress + Byte] = File[RawOffset + Byte];
    }
  }
  return nullptr;
}

// Reads the relocation blocks from the image, not the file, because the directory gives an RVA. It
// therefore has to run after CopySections.
const char* Relocate(const uint8_t* File, const Headers& H, uint8_t* Image) {
  uint32_t Rva, Size;
  if (!Directory(File, H, DirectoryBaseRelocation, &Rva, &Size)) {
    return "the image has no base relocation directory";
  }
  if (!Within(Rva, Size, H.SizeOfImage)) {
    return "the base relocation directory lies outside the image";
  }
  // Unsigned wraparound makes this work in both directions: an image based at 0x400000 and placed
  // at 0x200000 turns a stored 0x401000 into 0x201000.
  uint64_t Delta = reinterpret_cast<uint64_t>(Image) - H.ImageBase;
  uint64_t Offset = Rva;
  uint64_t End = uint64_t(Rva) + Size;
  while (Offset < End) {
    if (End - Offset < 8) {
      return "a base relocation block is cut short";
    }
    uint64_t PageRva = Read32(Image + Offset);
    uint64_t BlockSize = Read32(Image + Offset + 4);
    // BlockSize includes the 8-byte header, so the minimum also guarantees that the loop advances.
    // A size of 12 holds two entries.
    if (BlockSize < 8 || BlockSize > End - Offset || (BlockSize & 1) != 0) {
      return "a base relocation block has a bad size";
    }
    for (uint64_t Entry = Offset + 8; Entry + 2 <= Offset + BlockSize; Entry += 2) {
      uint16_t Value = Read16(Image + Entry);
      uint16_t Type = Value >> 12;
      // Absolute entries are padding that aligns the block and patch nothing.
      if (Type == RelocationAbsolute) {
        continue;
      }
      if (Type != RelocationDir64) {
        return "a base relocation has a type other than DIR64";
      }
      // The top four bits are the type and the low twelve the offset: 0xA018 on page 0x3000 is a
      // DIR64 fixup at 0x3018.
      uint64_t Target = PageRva + (Value & 0xFFF);
      if (!Within(Target, 8, H.SizeOfImage)) {
        return "a base relocation points outside the image";
      }
      uint64_t Fixed = Read64(Image + Target) + Delta;
      for (int Byte = 0; Byte < 8; Byte++) {
        Image[Target + Byte] = uint8_t(Fixed >> (8 * Byte));
      }
    }
    Offset += BlockSize;
  }
  return nullptr;
}

} // namespace

const char* LoadPeImage(const uint8_t* File, uint64_t FileSize, ImageAllocator Allocate,
                        LoadedPeImage* Result) {
  if (File == nullptr || Result == nullptr) {
    return "no image";
  }
  Headers H = {};
  if (const char* Error = ReadHeaders(File, FileSize, &H)) {
    return Error;
  }
  uint8_t* Image = static_cast<uint8_t*>(Allocate(H.SizeOfImage));
  if (Image == nullptr) {
    return "no memory for the image";
  }
  // The zero fill supplies uninitialised data and the gaps between sections, whatever the
  // allocator returned.
  for (uint64_t Byte = 0; Byte < H.SizeOfImage; Byte++) {
    Image[Byte] = Byte < H.SizeOfHeaders ? File[Byte] : 0;
  }
  if (const char* Error = CopySections(File, FileSize, H, Image)) {
    return Error;
  }
  if (const char* Error = Relocate(File, H, Image)) {
    return Error;
  }
  *Result = {reinterpret_cast<uint64_t>(Image), H.SizeOfImage,
             reinterpret_cast<uint64_t>(Image) + H.EntryPoint};
  return nullptr;
}
