// The runtime services' variable functions over Firmware::variables, keyed by GUID and name.
#include <cstring>
#include <string>

#include "sim/firmware/guid_string.h"
#include "sim/firmware/services.h"

namespace sim::services {

namespace {

// Serves UEFI variable reads, writes and enumeration from one map whose string keys VariableKey
// builds from the vendor GUID and the UTF-8 name. The three public functions do their work in a
// lambda passed to Serviced, which hands them the Firmware. Reads also leave an entry in
// variable_reads. A write passes its parameter checks, then the configured failure, and only then
// deletes, replaces or appends.
constexpr UINT32 kAppendWrite = 0x00000040;
constexpr UINT32 kAccessBits = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Authenticated writes and hardware error records are not modelled.
constexpr UINT32 kSupportedBits = EFI_VARIABLE_NON_VOLATILE | kAccessBits | kAppendWrite;

// An empty name set makes the configured error hit every write; otherwise only listed names fail,
// whatever their GUID.
bool WriteFails(const FirmwareConfig& config, const std::string& name) {
  return EFI_ERROR(config.fail_set_variable) &&
         (config.fail_set_variable_names.empty() || config.fail_set_variable_names.count(name));
}

// Expects attributes without the append bit. Zero matches any variable; other values must equal
// the stored ones: a variable stored with 0x7 is deleted by 0 or 0x7, while 0x3 gets
// EFI_INVALID_PARAMETER and leaves it in place.
EFI_STATUS Delete(Firmware& firmware, const std::string& key, UINT32 attributes) {
  auto existing = firmware.variables.find(key);
  if (existing == firmware.variables.end()) {
    return EFI_NOT_FOUND;
  }
  if (attributes != 0 && attributes != existing->second.attributes) {
    return EFI_INVALID_PARAMETER;
  }
  firmware.variables.erase(existing);
  return EFI_SUCCESS;
}

EFI_STATUS ReadVariable(Firmware& firmware, const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                        UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  if (VariableName == nullptr || VendorGuid == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto found = firmware.variables.find(VariableKey(*VendorGuid, Utf16ToUtf8(VariableName)));
  if (found == firmware.variables.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable& variable = found->second;
  // Filled before the size check, so a caller that only probes for the size gets the attributes
  // too.
  if (Attributes != nullptr) {
    *Attributes = variable.attributes;
  }
  // Tested before Data, so a null Data with *DataSize 0 learns the size of a non-empty variable
  // instead of being rejected.
  if (*DataSize < variable.data.size()) {
    *DataSize = variable.data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!variable.data.empty()) {
    std::memcpy(Data, variable.data.data(), variable.data.size());
  }
  *DataSize = variable.data.size();
  return EFI_SUCCESS;
}

} // namespace

EFIAPI EFI_STATUS GetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32* Attributes, UINTN* DataSize, VOID* Data) {
  return Serviced([&](Firmware& firmware) {
    EFI_STATUS status =
        ReadVariable(firmware, VariableName, VendorGuid, Attributes, DataSize, Data);
    // Failed reads are logged with their status as well, but a key can be built only when both
    // pointers are given.
    if (VariableName != nullptr && VendorGuid != nullptr) {
      firmware.variable_reads.push_back(
          {VariableKey(*VendorGuid, Utf16ToUtf8(VariableName)), status});
    }
    return status;
  });
}

EFIAPI EFI_STATUS SetVariable(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                              UINT32 Attributes, UINTN DataSize, const VOID* Data) {
  return Serviced([&](Firmware& firmware) {
    if (VariableName == nullptr || VariableName[0] == 0 || VendorGuid == nullptr ||
        (DataSize != 0 && Data == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    if ((Attributes & ~kSupportedBits) != 0) {
      return EFI_UNSUPPORTED;
    }
    if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
        (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    std::string name = Utf16ToUtf8(VariableName);
    // Comes after the parameter checks, so a malformed call keeps its own error, and before any
    // change to the map.
    if (WriteFails(firmware.config(), name)) {
      return firmware.config().fail_set_variable;
    }
    std::string key = VariableKey(*VendorGuid, name);
    UINT32 stored = Attributes & ~kAppendWrite;
    bool append = (Attributes & kAppendWrite) != 0;
    // Must precede the deletion test below, which would otherwise take an empty append for a
    // delete.
    if (append && DataSize == 0) {
      return EFI_SUCCESS; // appending nothing changes nothing
    }
    // Zero data or no access attributes delete the variable.
    if (DataSize == 0 || (stored & kAccessBits) == 0) {
      return Delete(firmware, key, stored);
    }
    // Looked up with find because operator[] would create an entry even for a write that is then
    // refused.
    auto existing = firmware.variables.find(key);
    if (existing != firmware.variables.end() && existing->second.attributes != stored) {
      return EFI_INVALID_PARAMETER;
    }
    const auto* bytes = static_cast<const uint8_t*>(Data);
    // Creates an empty entry for a new key, so appending to a missing variable simply creates it.
    Variable& variable = firmware.variables[key];
    variable.attributes = stored;
    if (!append) {
      variable.data.clear();
    }
    variable.data.insert(variable.data.end(), bytes, bytes + DataSize);
    return EFI_SUCCESS;
  });
}

EFIAPI EFI_STATUS GetNextVariableName(UINTN* VariableNameSize, CHAR16* VariableName,
                                      EFI_GUID* VendorGuid) {
  return Serviced([&](Firmware& firmware) {
    if (VariableNameSize == nullptr || VariableName == nullptr || VendorGuid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // An odd trailing byte is dropped: 5 bytes hold 2 characters. A size of 0 finds no terminator
    // and is refused.
    size_t capacity = *VariableNameSize / sizeof(CHAR16);
    if (std::char_traits<char16_t>::find(VariableName, capacity, u'\0') == nullptr) {
      return EFI_INVALID_PARAMETER; // the name given is not terminated inside its buffer
    }
    // An empty name starts at the first key and ignores the GUID. Otherwise the given pair must
    // still be in the map, so deleting that variable between two calls ends the walk with
    // EFI_INVALID_PARAMETER.
    auto next = firmware.variables.begin();
    if (VariableName[0] != 0) {
      auto current = firmware.variables.find(VariableKey(*VendorGuid, Utf16ToUtf8(VariableName)));
      if (current == firmware.variables.end()) {
        return EFI_INVALID_PARAMETER;
      }
      next = std::next(current);
    }
    if (next == firmware.variables.end()) {
      return EFI_NOT_FOUND;
    }
    VariableKeyParts parts = SplitVariableKey(next->first);
    std::u16string name = Utf8ToUtf16(parts.name);
    // Counted in bytes with the terminator: "Boot" needs (4 + 1) * 2 = 10.
    UINTN needed = (name.size() + 1) * sizeof(CHAR16);
    // Name and GUID stay untouched here, so the caller can retry from the same position with a
    // larger buffer.
    if (*VariableNameSize < needed) {
      *VariableNameSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(VariableName, name.c_str(), needed);
    *VariableNameSize = needed;
    *VendorGuid = parts.guid;
    return EFI_SUCCESS;
  });
}

} // namespace sim::services
