// PlatformCpuInfo's named fields, taken from the driver's own record layout.
#include "sim/scenario/platform_record_builder.h"

#include <cctype>

#include "driver/platform/platform_cpu_info.h"
#include "sim/scenario/scenario.h"

namespace sim {

// Name, offset and width all come from the one struct member, so the scenario's spelling and the
// layout follow the driver's record when it changes.
#define FIELD(name)                                                                                \
  { #name, offsetof(PLATFORM_CPU_INFO, name), sizeof(PLATFORM_CPU_INFO::name) }

// Built on the first call and kept for the rest of the run, so references to its entries, such as
// those FindField returns, stay valid.
const std::vector<PlatformCpuInfoField>& PlatformCpuInfoFields() {
  static const std::vector<PlatformCpuInfoField> fields = {
      FIELD(VariantCode),
      FIELD(SelectionSignatureByte2),
      FIELD(SelectionSignatureByte1),
      FIELD(SelectionSignatureByte0),
      FIELD(CacheDescriptors),
      FIELD(FeatureWord0),
      FIELD(FeatureWord1),
      FIELD(Capable200),
      FIELD(Capable040),
      FIELD(Capable008),
      FIELD(Capable001),
      FIELD(Capable002),
      FIELD(Capable400),
      FIELD(FeatureWord2),
      FIELD(FeatureWord3),
      FIELD(FeatureWord4),
      FIELD(FeatureWord5),
      FIELD(Capable004),
      FIELD(ThreadCountValid),
      FIELD(MaxCState),
      FIELD(LogicalCount),
      FIELD(CoreCount),
      FIELD(ThreadsPerCoreCode),
      FIELD(PhysicalAddressBits),
      FIELD(FeatureControlBit3),
  };
  return fields;
}

#undef FIELD

namespace {

constexpr const char* kWhere = "platform.platform_cpu_info";

// An unknown name throws, so a misspelt field cannot leave its bytes zero unnoticed.
const PlatformCpuInfoField& FindField(const std::string& name) {
  for (const PlatformCpuInfoField& field : PlatformCpuInfoFields()) {
    if (name == field.name) {
      return field;
    }
  }
  throw ScenarioError(std::string(kWhere) + ".fields", "no field named " + name);
}

// Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
// 65535.
uint64_t LargestOfWidth(size_t width) {
  return width >= 8 ? UINT64_MAX : (1ull << (8 * width)) - 1;
}

// Bytes past the end of the record are dropped, so a scenario may ask for a record too short for a
// field: 0x1234 put at offset 4 of a 5-byte record leaves just 0x34.
void PutLittleEndian(std::vector<uint8_t>& record, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width && offset + i < record.size(); i++) {
    record[offset + i] = uint8_t(value >> (8 * i));
  }
}

void PutField(std::vector<uint8_t>& record, const PlatformCpuInfoField& field,
              const nlohmann::json& value) {
  const std::string where = std::string(kWhere) + ".fields." + field.name;
  // The descriptor list is recognised by its width alone, so another field of 72 bytes would also
  // be read as a list. A shorter list leaves the remaining bytes as they were.
  if (field.width == CacheDescriptorCount) {
    if (!value.is_array() || value.size() > CacheDescriptorCount) {
      throw ScenarioError(where, "expected a list of at most 72 bytes");
    }
    for (size_t i = 0; i < value.size(); i++) {
      PutLittleEndian(record, field.offset + i, 1,
                      ScenarioNumber(value[i], where + "[" + std::to_string(i) + "]", UINT8_MAX));
    }
    return;
  }
  PutLittleEndian(record, field.offset, field.width,
                  ScenarioNumber(value, where, LargestOfWidth(field.width)));
}

// Takes bare digit pairs, so "0A1f" gives 0x0A and 0x1F, while a "0x" prefix is refused at its x.
// Both digits are checked first because stoul would accept a sign or a space.
std::vector<uint8_t> HexBytes(const std::string& hex) {
  const std::string where = std::string(kWhere) + ".bytes";
  if (hex.size() % 2 != 0) {
    throw ScenarioError(where, "an even number of hex digits");
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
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
  const uint64_t size = NumberMember(info, kWhere, "size", PlatformCpuInfoSize);
  // Bounded before the vector is allocated, since the size comes straight from the scenario.
  if (size > 65536) {
    throw ScenarioError(std::string(kWhere) + ".size", "at most 65536 bytes");
  }
  // Starts all zero, so bytes that neither a field nor the raw hex covers read as 0.
  std::vector<uint8_t> record(size, 0);
  const nlohmann::json fields = ObjectMember(info, kWhere, "fields");
  for (auto& [name, value] : fields.items()) {
    PutField(record, FindField(name), value);
  }
  // Laid down last, so raw bytes win over named fields at the same offsets. Those beyond the
  // record's size are ignored.
  if (info.contains("bytes")) {
    std::vector<uint8_t> raw = HexBytes(StringMember(info, kWhere, "bytes", ""));
    for (size_t i = 0; i < raw.size() && i < record.size(); i++) {
      record[i] = raw[i];
    }
  }
  return record;
}

} // namespace sim
