// PlatformCpuInfo built from a scenario's named fields, as the platform lays the record out.
#include "sim/scenario/platform_record_builder.h"

#include <cctype>

#include "sim/firmware/platform_cpu_format.h"
#include "sim/scenario/scenario.h"

namespace sim {

// The record's named fields as the platform writes them: the offsets and widths of the agreed
// 272-byte layout, written here and not taken from the driver's, so that a driver reading a field
// elsewhere reads what the platform did not put there.
const std::vector<PlatformCpuInfoField>& PlatformCpuInfoFields() {
  // Built once, on the first call, and kept for the life of the program, so references into the
  // table stay valid. No two entries overlap: the 72 bytes from 0x06C end just before 0x0B4, where
  // FeatureWord0 starts.
  static const std::vector<PlatformCpuInfoField> fields = {
      {"VariantCode", 0x046, 4},
      {"SelectionSignatureByte2", 0x055, 1},
      {"SelectionSignatureByte1", 0x056, 1},
      {"SelectionSignatureByte0", 0x057, 1},
      {"CacheDescriptors", 0x06C, 72},
      {"FeatureWord0", 0x0B4, 4},
      {"FeatureWord1", 0x0B8, 4},
      {"Capable200", 0x0BC, 1},
      {"Capable040", 0x0BF, 1},
      {"Capable008", 0x0C2, 1},
      {"Capable001", 0x0C3, 1},
      {"Capable002", 0x0C4, 1},
      {"Capable400", 0x0C5, 1},
      {"FeatureWord2", 0x0CC, 4},
      {"FeatureWord3", 0x0D0, 4},
      {"FeatureWord4", 0x0D4, 4},
      {"FeatureWord5", 0x0D8, 4},
      {"Capable004", 0x0DE, 1},
      {"ThreadCountValid", 0x0E0, 2},
      {"MaxCState", 0x0E6, 1},
      {"LogicalCount", 0x0EF, 1},
      {"CoreCount", 0x0F0, 1},
      {"ThreadsPerCoreCode", 0x0F1, 1},
      {"PhysicalAddressBits", 0x0F6, 1},
      {"FeatureControlBit3", 0x105, 1},
  };
  return fields;
}

namespace {

constexpr const char* kWhere = "platform.platform_cpu_info";

// An unknown name throws, so a misspelt field in a scenario cannot pass unnoticed.
const PlatformCpuInfoField& FindField(const std::string& name) {
  for (const PlatformCpuInfoField& field : PlatformCpuInfoFields()) {
    if (name == field.name) {
      return field;
    }
  }
  throw ScenarioError(std::string(kWhere) + ".fields", "no field named " + name);
}

// Width 1 gives 0xFF and width 4 gives 0xFFFFFFFF. Eight bytes or more are handled apart, because
// shifting a 64-bit value by 64 is undefined.
uint64_t LargestOfWidth(size_t width) {
  return width >= 8 ? UINT64_MAX : (1ull << (8 * width)) - 1;
}

// Lowest byte first: 0x1234 with width 2 at 0x0E0 puts 0x34 there and 0x12 at 0x0E1. Bytes past
// the end of the record are dropped, so a scenario may ask for a record shorter than the layout.
void PutLittleEndian(std::vector<uint8_t>& record, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width && offset + i < record.size(); i++) {
    record[offset + i] = uint8_t(value >> (8 * i));
  }
}

void PutField(std::vector<uint8_t>& record, const PlatformCpuInfoField& field,
              const nlohmann::json& value) {
  const std::string where = std::string(kWhere) + ".fields." + field.name;
  // The width itself marks the list field; the other entries are at most 4 bytes wide and take one
  // number.
  if (field.width == kPlatformCacheDescriptorCount) {
    if (!value.is_array() || value.size() > kPlatformCacheDescriptorCount) {
      throw ScenarioError(where, "expected a list of at most 72 bytes");
    }
    // A list shorter than 72 leaves the remaining descriptors as they were, zero in a new record.
    for (size_t i = 0; i < value.size(); i++) {
      PutLittleEndian(record, field.offset + i, 1,
                      ScenarioNumber(value[i], where + "[" + std::to_string(i) + "]", UINT8_MAX));
    }
    return;
  }
  PutLittleEndian(record, field.offset, field.width,
                  ScenarioNumber(value, where, LargestOfWidth(field.width)));
}

std::vector<uint8_t> HexBytes(const std::string& hex) {
  const std::string where = std::string(kWhere) + ".bytes";
  if (hex.size() % 2 != 0) {
    throw ScenarioError(where, "an even number of hex digits");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Both characters are checked first because std::stoul accepts a sign or leading space and
    // stops quietly at a bad digit: "1g" would give 1. The cast matters because std::isxdigit is
    // undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      throw ScenarioError(where, "\"" + hex.substr(i, 2) + "\" at offset " + std::to_string(i) +
                                     " is not a hex byte");
    }
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

} // namespace

std::vector<uint8_t> BuildPlatformCpuInfoBytes(const nlohmann::json& info) {
  const uint64_t size = NumberMember(info, kWhere, "size", kPlatformCpuInfoSize);
  // Checked before the vector is allocated, so the scenario cannot ask for an arbitrarily large
  // record.
  if (size > 65536) {
    throw ScenarioError(std::string(kWhere) + ".size", "at most 65536 bytes");
  }
  std::vector<uint8_t> record(size, 0);
  const nlohmann::json fields = ObjectMember(info, kWhere, "fields");
  for (auto& [name, value] : fields.items()) {
    PutField(record, FindField(name), value);
  }
  // Raw bytes go in after the fields and so win where both set a byte; the record keeps its size,
  // and any excess raw bytes are ignored.
  if (info.contains("bytes")) {
    std::vector<uint8_t> raw = HexBytes(StringMember(info, kWhere, "bytes", ""));
    for (size_t i = 0; i < raw.size() && i < record.size(); i++) {
      record[i] = raw[i];
    }
  }
  return record;
}

} // namespace sim
