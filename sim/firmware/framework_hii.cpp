// The Framework HII protocol as far as the driver uses it: NewPack keeps a copy of every package
// and hands out handles from 1; NewString records the string and assigns new tokens after the
// last token of the handle's string packs.
#include <cstring>

#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

// Framework package header: a 32-bit length (header included) and a 16-bit type.
constexpr size_t kPackHeaderSize = 6;
constexpr uint16_t kStringPackType = 2;
constexpr size_t kStringCountOffset = 0x0E; // number of string offsets in a string pack
constexpr size_t kMaxPackageBytes = 0x100000;

uint32_t Read32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

uint16_t Read16(const uint8_t* bytes) {
  uint16_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

// A package's bytes. String packs are chained: the copy runs through the zero-length pack header
// that ends the chain, as the HII database reads them.
std::vector<uint8_t> CopyPackage(const uint8_t* package) {
  const uint8_t* cursor = package;
  bool chained = Read16(package + 4) == kStringPackType;
  for (;;) {
    uint32_t length = Read32(cursor);
    if (length == 0) {
      cursor += chained ? kPackHeaderSize : 0;
      break;
    }
    cursor += length;
    if (!chained || length < kPackHeaderSize ||
        static_cast<size_t>(cursor - package) > kMaxPackageBytes) {
      break;
    }
  }
  return std::vector<uint8_t>(package, cursor);
}

// The number of tokens the string packs of one package define (the largest count of a pack).
uint16_t TokensDefined(const std::vector<uint8_t>& package) {
  uint32_t tokens = 0;
  for (size_t at = 0; at + kStringCountOffset + 4 <= package.size();) {
    uint32_t length = Read32(&package[at]);
    if (length < kStringCountOffset + 4 || Read16(&package[at + 4]) != kStringPackType) {
      break;
    }
    tokens = std::max(tokens, Read32(&package[at + kStringCountOffset]));
    at += length;
  }
  return static_cast<uint16_t>(tokens);
}

EFIAPI EFI_STATUS NewPack(EFI_HII_PROTOCOL*, EFI_HII_PACKAGES* Packages, EFI_HII_HANDLE* Handle) {
  if (Packages == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  RecordedHiiPackageList list{};
  if (Packages->GuidId != nullptr) {
    list.guid = *Packages->GuidId;
  }
  auto* const* pointers = reinterpret_cast<const uint8_t* const*>(Packages + 1);
  std::vector<uint8_t> flat;
  for (UINTN i = 0; i < Packages->NumberOfPackages; ++i) {
    list.packages.push_back(CopyPackage(pointers[i]));
    flat.insert(flat.end(), list.packages.back().begin(), list.packages.back().end());
  }
  return Serviced([&](Firmware& firmware) {
    PlatformProtocols& platform = firmware.platform();
    list.handle = platform.next_hii_handle++;
    uint16_t tokens = 0;
    for (const auto& package : list.packages) {
      tokens = std::max(tokens, TokensDefined(package));
    }
    platform.next_string_token[list.handle] = std::max<uint16_t>(tokens, 1); // 0 asks for a new one
    *Handle = list.handle;
    firmware.hii_packages.push_back(std::move(flat));
    firmware.hii_package_lists.push_back(std::move(list));
    return EFI_SUCCESS;
  });
}

EFIAPI EFI_STATUS NewString(EFI_HII_PROTOCOL*, CHAR16* Language, EFI_HII_HANDLE Handle,
                            STRING_REF* Reference, CHAR16* String) {
  if (Reference == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Serviced([&](Firmware& firmware) {
    auto next = firmware.platform().next_string_token.find(Handle);
    if (next == firmware.platform().next_string_token.end()) {
      return EFI_INVALID_PARAMETER;
    }
    if (*Reference == 0) {
      *Reference = next->second++;
    }
    RecordedHiiString record{Handle, *Reference, Language != nullptr ? Language : u"", String};
    std::erase_if(firmware.hii_strings, [&](const RecordedHiiString& old) {
      return old.handle == Handle && old.token == record.token && old.language == record.language;
    });
    firmware.hii_strings.push_back(std::move(record));
    return EFI_SUCCESS;
  });
}

} // namespace

void BuildHiiProtocol(PlatformProtocols& platform) {
  auto** slots = reinterpret_cast<void**>(&platform.hii);
  for (size_t i = 0; i < sizeof(EFI_HII_PROTOCOL) / sizeof(void*); ++i) {
    slots[i] = reinterpret_cast<void*>(&UnmodelledService);
  }
  platform.hii.NewPack = NewPack;
  platform.hii.NewString = NewString;
}

} // namespace sim
