// Decoding the driver's copy of PlatformCpuInfo for the report.
#include "sim/report/platform_info_report.h"

#include <cstdio>
#include <sstream>

#include "driver/features/features.h"
#include "driver/platform/platform_cpu_info.h"
#include "sim/report/names.h"
#include "sim/scenario/platform_record_builder.h"

namespace sim {

using nlohmann::json;

namespace {

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= uint64_t(bytes[i]) << (8 * i);
  }
  return value;
}

// A capability switch: not 0 lets the feature of that bit be capable on every processor.
struct CapabilityField {
  const char* name;
  uint64_t feature;
  const char* what; // what the feature programs
};

const CapabilityField kCapabilityFields[] = {
    {"Capable001", FeatureControlLock, "VMX inside SMX and SENTER, MSR 0x3A bits 1 and 8-15"},
    {"Capable002", FeatureVmxOutsideSmx, "VMX outside SMX, MSR 0x3A bit 2"},
    {"Capable004", FeatureExecuteDisable, "execute disable, MSR 0x1A0 bit 34 cleared"},
    {"Capable008", FeatureEnhancedSpeedStep, "Enhanced SpeedStep, MSR 0x1A0 bits 16 and 20"},
    {"Capable040", FeaturePlatformOnly, "programs nothing, only published to the platform"},
    {"Capable200", FeatureX2Apic, "x2APIC mode, where MSR 0x1B allows it"},
    {"Capable400", FeatureCState, "C-state configuration, MSRs 0xE2 and 0xE4"},
};

std::string CapabilityMeaning(const CapabilityField& field, uint64_t value, uint64_t max_c_state) {
  char bit[8];
  std::snprintf(bit, sizeof bit, "0x%03X", unsigned(field.feature)); // as the masks name them
  std::string text = std::string("feature ") + bit + " (" + field.what + ") ";
  if (value == 0) {
    return text + "not possible";
  }
  if (field.feature == FeatureCState && max_c_state <= 1) {
    return text + "not possible: MaxCState " + Hex(max_c_state) + " is not above 1";
  }
  return text + "possible";
}

// The driver's secondary-thread test, which the code selects.
std::string ThreadsPerCoreMeaning() {
  switch (PlatformSecondaryThreadMask()) {
  case 0:
    return "no secondary-thread test: every processor is a first thread";
  case 1:
    return "up to 2 threads per core: a processor with APIC ID bit 0 set is a secondary thread";
  case 3:
    return "up to 4 threads per core: a processor with APIC ID bits 1-0 not 0 is a secondary "
           "thread";
  default:
    return "up to 8 threads per core: a processor with APIC ID bits 2-0 not 0 is a secondary "
           "thread";
  }
}

} // namespace

json PlatformCpuInfoFieldsJson() {
  const uint8_t* record = reinterpret_cast<const uint8_t*>(&PlatformCpuInfo);
  json fields = json::object();
  for (const PlatformCpuInfoField& field : PlatformCpuInfoFields()) {
    if (field.width == CacheDescriptorCount) {
      json list = json::array();
      for (size_t i = 0; i < field.width && record[field.offset + i] != 0; i++) {
        list.push_back(record[field.offset + i]);
      }
      fields[field.name] = list;
    } else {
      fields[field.name] = ReadLittleEndian(record + field.offset, field.width);
    }
  }
  return fields;
}

json PlatformCpuInfoMeaningsJson() {
  const json fields = PlatformCpuInfoFieldsJson();
  json meanings = json::object();
  const uint64_t max_c_state = fields.value("MaxCState", 0);
  for (const CapabilityField& field : kCapabilityFields) {
    meanings[field.name] = CapabilityMeaning(field, fields.value(field.name, 0), max_c_state);
  }
  meanings["ThreadsPerCoreCode"] = ThreadsPerCoreMeaning();
  return meanings;
}

std::string RenderPlatformCpuInfoText(const json& report) {
  const json& info = report["platform_cpu_info"];
  const json meanings = info.value("meanings", json::object());
  std::ostringstream out;
  out << "\nPlatformCpuInfo from: " << info["source"].get<std::string>() << "\n";
  for (auto& [name, value] : info["fields"].items()) {
    out << "  " << name << " = ";
    if (value.is_array()) {
      for (const json& byte : value) {
        out << Hex(byte) << " ";
      }
    } else {
      out << Hex(value);
    }
    if (meanings.contains(name)) {
      out << "  " << meanings[name].get<std::string>();
    }
    out << "\n";
  }
  return out.str();
}

} // namespace sim
