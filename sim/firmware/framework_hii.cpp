// The Framework HII protocol as far as the driver uses it, over the string database of
// hii_strings.h. NewPack accepts string packages only: it parses each (refusing a malformed one
// with EFI_INVALID_PARAMETER and registering nothing), keeps a copy of its bytes and hands out
// handles from 1. NewString without a language puts the string into every language of the handle;
// with one, into that language only. A token of 0 asks for a new one.
#include <cstring>

#include "sim/firmware/hii_strings.h"
#include "sim/firmware/platform_protocols.h"
#include "sim/firmware/services.h"

namespace sim {

namespace {

constexpr size_t kMaxPackageBytes = 0x100000;
constexpr size_t kMaxPackages = 64;
constexpr size_t kMaxStringCharacters = 0x1000;
constexpr EFI_HII_HANDLE kHandleLeftByAFailure = 0xBAD1;

// Every package parsed into one handle's languages; an error when any is malformed.
EFI_STATUS ParsePackages(const EFI_HII_PACKAGES* Packages, RecordedHiiPackageList& list,
                         HiiStringHandle& strings) {
  if (Packages->NumberOfPackages == 0 || Packages->NumberOfPackages > kMaxPackages) {
    return EFI_INVALID_PARAMETER;
  }
  auto* const* pointers = reinterpret_cast<const uint8_t* const*>(Packages + 1);
  for (UINTN i = 0; i < Packages->NumberOfPackages; ++i) {
    if (pointers[i] == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::string why;
    auto parsed = ParseStringPackage(pointers[i], kMaxPackageBytes, &why);
    if (!parsed) {
      return EFI_INVALID_PARAMETER;
    }
    list.packages.emplace_back(pointers[i], pointers[i] + StringPackageSize(pointers[i]));
    strings.next_token = std::max(strings.next_token, parsed->next_token);
    for (HiiLanguage& language : parsed->languages) {
      strings.languages.push_back(std::move(language));
    }
  }
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS NewPack(EFI_HII_PROTOCOL*, EFI_HII_PACKAGES* Packages, EFI_HII_HANDLE* Handle) {
  if (Packages == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A configured failure leaves a handle that names nothing, as a failing call may leave anything
  // in its outputs: a caller that uses it shows.
  if (EFI_ERROR(ActiveFirmware().config().hii_new_pack_status)) {
    *Handle = kHandleLeftByAFailure;
    return ActiveFirmware().config().hii_new_pack_status;
  }
  RecordedHiiPackageList list{};
  if (Packages->GuidId != nullptr) {
    list.guid = *Packages->GuidId;
  }
  HiiStringHandle strings;
  EFI_STATUS status = ParsePackages(Packages, list, strings);
  if (EFI_ERROR(status)) {
    return status;
  }
  return Serviced([&](Firmware& firmware) {
    list.handle = firmware.platform().next_hii_handle++;
    *Handle = list.handle;
    firmware.hii_strings[list.handle] = std::move(strings);
    firmware.hii_package_lists.push_back(std::move(list));
    return EFI_SUCCESS;
  });
}

// The caller's NUL-terminated string, or nullopt when no NUL comes within the model's limit.
std::optional<std::u16string> CallerString(const CHAR16* text) {
  std::u16string copy;
  for (size_t i = 0; i < kMaxStringCharacters; i++) {
    if (text[i] == 0) {
      return copy;
    }
    copy.push_back(text[i]);
  }
  return std::nullopt;
}

EFI_STATUS StoreString(HiiStringHandle& handle, const std::optional<std::u16string>& language,
                       STRING_REF* Reference, const std::u16string& text) {
  bool known_language = !language;
  for (const HiiLanguage& candidate : handle.languages) {
    known_language = known_language || candidate.name == *language;
  }
  if (!known_language || (*Reference != 0 && *Reference >= handle.next_token)) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Reference == 0 && handle.next_token == 0xFFFF) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint16_t token = *Reference != 0 ? *Reference : handle.next_token++;
  for (HiiLanguage& target : handle.languages) {
    if (!language || target.name == *language) {
      target.strings[token] = text;
    }
  }
  *Reference = token;
  return EFI_SUCCESS;
}

EFIAPI EFI_STATUS NewString(EFI_HII_PROTOCOL*, CHAR16* Language, EFI_HII_HANDLE Handle,
                            STRING_REF* Reference, CHAR16* String) {
  if (Reference == nullptr || String == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(ActiveFirmware().config().hii_new_string_status)) {
    return ActiveFirmware().config().hii_new_string_status;
  }
  std::optional<std::u16string> text = CallerString(String);
  std::optional<std::u16string> language;
  if (Language != nullptr) {
    language = CallerString(Language);
  }
  if (!text || (Language != nullptr && !language)) {
    return EFI_INVALID_PARAMETER;
  }
  return Serviced([&](Firmware& firmware) {
    auto handle = firmware.hii_strings.find(Handle);
    if (handle == firmware.hii_strings.end()) {
      return EFI_INVALID_PARAMETER;
    }
    return StoreString(handle->second, language, Reference, *text);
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
