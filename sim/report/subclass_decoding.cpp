// The published layouts of the processor and cache subclass records, one decoder per record type.
#include "sim/report/subclass_decoding.h"

#include <map>

#include "driver/records/subclass_records.h"
#include "sim/firmware/guid_string.h"
#include "sim/report/names.h"

namespace sim {

using nlohmann::json;

namespace {

// Decodes raw subclass records into named JSON fields by table lookup. ProcessorFormats and
// CacheFormats map a record type to a field name, the least number of data bytes and a decoder;
// Decode finds the entry, checks the size and calls the decoder, so decoders read their bytes
// without checking again. An unknown type gives no result, and data that is too short gives an
// object with a "problem" text. Records holding a string token are passed to the caller's
// resolver. To support another record type, add a table entry whose size covers what its decoder
// reads.
struct RecordFormat {
  const char* field;
  size_t size;
  std::function<json(const SubclassRecord&, const TokenResolver&)> decode;
};

// A code without a name is not an error: it is shown as "code" and its hex value, so the number is
// still visible in the report.
std::string Name(const std::map<uint64_t, const char*>& names, uint64_t code) {
  auto name = names.find(code);
  return name == names.end() ? "code " + Hex(code) : name->second;
}

json Coded(uint64_t code, const std::map<uint64_t, const char*>& names) {
  return {{"code", code}, {"name", Name(names, code)}};
}

// A value with a signed power-of-ten exponent, shown in the unit at the given scale (6: MHz).
json Exp10(const SubclassRecord& r, int scale, const char* unit) {
  // The value is unsigned and the exponent signed: the int16_t cast turns 0xFFFD into -3.
  // Subtracting the scale converts to the wanted unit, so 2400 with exponent 6 at scale 6 gives
  // "2400 MHz", and 1250 with exponent -3 at scale 0 gives "1.250 V".
  uint64_t value = DataValue(r, 0, 2);
  int exponent = int16_t(DataValue(r, 2, 2));
  return {{"value", value},
          {"exponent", exponent},
          {"text", DecimalText(value, exponent - scale) + " " + unit}};
}

json U32(const SubclassRecord& r) {
  return DataValue(r, 0, 4);
}

json U64(const SubclassRecord& r) {
  return DataValue(r, 0, 8);
}

json Token(const SubclassRecord& r, const TokenResolver& resolve) {
  return resolve(uint16_t(DataValue(r, 0, 2)));
}

json Signature(const SubclassRecord& r) {
  uint64_t eax = DataValue(r, 0, 4);
  // The family and model are spread over base and extended fields. The extended family is added
  // for base family 0xF, and the extended model becomes the high digit for family 6 and from 0xF
  // up. For eax 0x000306C3, family is 6, model is 0xC with 3 above it, so 0x3C, and stepping is 3.
  uint64_t family = (eax >> 8) & 0xF, model = (eax >> 4) & 0xF;
  if (family == 0xF) {
    family += (eax >> 20) & 0xFF;
  }
  if (family == 0x6 || family >= 0xF) {
    model |= ((eax >> 16) & 0xF) << 4;
  }
  return {{"eax", eax},
          {"ebx", DataValue(r, 4, 4)},
          {"ecx", DataValue(r, 8, 4)},
          {"edx", DataValue(r, 12, 4)},
          {"family", family},
          {"model", model},
          {"stepping", eax & 0xF}};
}

json ProcessorStatus(const SubclassRecord& r) {
  static const std::map<uint64_t, const char*> states = {
      {0, "unknown"}, {1, "enabled"}, {2, "disabled by user"}, {3, "disabled by firmware"},
      {4, "idle"},    {7, "other"}};
  // Bits 0 to 2 hold the state and the flags sit above it. The word 0x341 reads as enabled, socket
  // populated, APIC enabled and BSP. States 5 and 6 have no name and appear as codes.
  uint64_t word = DataValue(r, 0, 4);
  return {{"word", word},
          {"cpu_status", Coded(word & 7, states)},
          {"socket_populated", ((word >> 6) & 1) != 0},
          {"apic_enabled", ((word >> 8) & 1) != 0},
          {"bsp", ((word >> 9) & 1) != 0}};
}

json CacheAssociation(const SubclassRecord& r) {
  EFI_GUID producer;
  // The producer's GUID fills the first 16 bytes and the two 16-bit numbers follow at 16 and 18,
  // which is why the table demands 20 bytes.
  std::memcpy(&producer, r.data.data(), sizeof producer);
  return {{"producer", GuidToString(producer)},
          {"instance", DataValue(r, 16, 2)},
          {"sub_instance", DataValue(r, 18, 2)}};
}

json Exp2Kilobytes(const SubclassRecord& r) {
  // The size is value times two to the exponent, and here the exponent is read as unsigned, unlike
  // in Exp10.
  uint64_t value = DataValue(r, 0, 2), exponent = DataValue(r, 2, 2);
  json size = {{"value", value}, {"exponent", exponent}};
  // Dividing by 1024 lowers the exponent by 10: value 1 with exponent 20 gives 1 << 10, or 1024
  // kilobytes. Below 10 the shift count would be negative; below 40 a 16-bit value shifted by at
  // most 29 fits easily in 64 bits. Outside that range the kilobytes key is absent, while value
  // and exponent remain.
  if (exponent >= 10 && exponent < 40) {
    size["kilobytes"] = value << (exponent - 10);
  }
  return size;
}

json SramTypes(const SubclassRecord& r) {
  static const char* const bits[] = {"other",          "unknown",      "non-burst",  "burst",
                                     "pipeline burst", "asynchronous", "synchronous"};
  uint64_t word = DataValue(r, 0, 4);
  json names = json::array();
  // The array index is the bit number, so the order of the names matters. Several bits may be set:
  // 0x48 gives burst and synchronous. Higher bits show up in the word alone.
  for (size_t bit = 0; bit < std::size(bits); bit++) {
    if ((word >> bit) & 1) {
      names.push_back(bits[bit]);
    }
  }
  return {{"word", word}, {"types", names}};
}

json CacheConfiguration(const SubclassRecord& r) {
  static const std::map<uint64_t, const char*> locations = {
      {0, "internal"}, {1, "external"}, {2, "reserved"}, {3, "unknown"}};
  static const std::map<uint64_t, const char*> modes = {
      {0, "write-through"}, {1, "write-back"}, {2, "varies with address"}, {3, "unknown"}};
  // For the word 0x181, the low three bits give level 1, bits 5 and 6 give internal, bit 7 means
  // enabled, and bits 8 and 9 give write-back. The level is reported as stored.
  uint64_t word = DataValue(r, 0, 4);
  return {{"word", word},
          {"level", word & 7},
          {"socketed", ((word >> 3) & 1) != 0},
          {"location", Name(locations, (word >> 5) & 3)},
          {"enabled", ((word >> 7) & 1) != 0},
          {"operational_mode", Name(modes, (word >> 8) & 3)}};
}

// The record's processor health status, in the values the processor subclass defines: 1 for a
// healthy processor (the driver logs its self-test result plus 1).
std::string HealthStatusName(uint64_t code) {
  static const std::map<uint64_t, const char*> names = {
      {1, "healthy"}, {2, "performance restricted"}, {3, "functionally restricted"}};
  return Name(names, code);
}

const std::map<uint32_t, RecordFormat>& ProcessorFormats() {
  // The name maps must stay static: the decoders below use them without capturing them, and the
  // format table that holds those decoders lives until the program ends.
  static const std::map<uint64_t, const char*> types = {
      {1, "other"},          {2, "unknown"},       {3, "central processor"},
      {4, "math processor"}, {5, "DSP processor"}, {6, "video processor"}};
  static const std::map<uint64_t, const char*> families = {{1, "other"}, {2, "unknown"}};
  auto mhz = [](const SubclassRecord& r, const TokenResolver&) { return Exp10(r, 6, "MHz"); };
  auto u32 = [](const SubclassRecord& r, const TokenResolver&) { return U32(r); };
  auto u64 = [](const SubclassRecord& r, const TokenResolver&) { return U64(r); };
  static const std::map<uint32_t, RecordFormat> formats = {
      {ProcessorCoreFrequencyRecord, {"core_frequency", 4, mhz}},
      {ProcessorFsbFrequencyRecord, {"bus_frequency", 4, mhz}},
      {ProcessorVersionRecord, {"version", 2, Token}},
      {ProcessorManufacturerRecord, {"manufacturer", 2, Token}},
      {ProcessorIdRecord, {"signature", 16, [](auto& r, auto&) { return Signature(r); }}},
      {ProcessorTypeRecord,
       {"processor_type", 4, [](auto& r, auto&) { return Coded(DataValue(r, 0, 4), types); }}},
      {ProcessorFamilyRecord,
       {"family", 4, [](auto& r, auto&) { return Coded(DataValue(r, 0, 4), families); }}},
      {ProcessorVoltageRecord, {"voltage", 4, [](auto& r, auto&) { return Exp10(r, 0, "V"); }}},
      {ProcessorApicBaseRecord, {"apic_base", 8, u64}},
      {ProcessorApicIdRecord, {"apic_id", 4, u32}},
      {ProcessorApicVersionRecord, {"apic_version", 4, u32}},
      {ProcessorMicrocodeRecord,
       {"microcode", 8,
        [](auto& r, auto&) {
          return json{{"type", DataValue(r, 0, 4)}, {"revision", DataValue(r, 4, 4)}};
        }}},
      {ProcessorStatusRecord, {"status", 4, [](auto& r, auto&) { return ProcessorStatus(r); }}},
      {ProcessorSocketTypeRecord, {"socket_type", 4, u32}},
      {ProcessorSocketNameRecord, {"socket", 2, Token}},
      {ProcessorCacheAssociationRecord,
       {"cache_association", 20, [](auto& r, auto&) { return CacheAssociation(r); }}},
      {ProcessorMaxCoreFrequencyRecord, {"max_core_frequency", 4, mhz}},
      {ProcessorAssetTagRecord, {"asset_tag", 2, Token}},
      {ProcessorMaxFsbFrequencyRecord, {"max_bus_frequency", 4, mhz}},
      {ProcessorPackageNumberRecord, {"package", 8, u64}},
      {ProcessorCoreFrequencyListRecord, {"core_frequency_list", 8, u64}},
      {ProcessorFsbFrequencyListRecord, {"bus_frequency_list", 8, u64}},
      {ProcessorHealthStatusRecord, {"health_status", 4, u32}},
  };
  return formats;
}

const std::map<uint32_t, RecordFormat>& CacheFormats() {
  static const std::map<uint64_t, const char*> errors = {
      {1, "other"},  {2, "unknown"},        {3, "none"},
      {4, "parity"}, {5, "single-bit ECC"}, {6, "multi-bit ECC"}};
  static const std::map<uint64_t, const char*> types = {
      {1, "other"}, {2, "unknown"}, {3, "instruction"}, {4, "data"}, {5, "unified"}};
  static const std::map<uint64_t, const char*> ways = {
      {1, "other"},   {2, "unknown"}, {3, "direct mapped"},
      {4, "2-way"},   {5, "4-way"},   {6, "fully associative"},
      {7, "8-way"},   {8, "16-way"},  {9, "12-way"},
      {10, "24-way"}, {11, "32-way"}, {12, "48-way"},
      {13, "64-way"}, {14, "20-way"}};
  auto size = [](const SubclassRecord& r, const TokenResolver&) { return Exp2Kilobytes(r); };
  auto sram = [](const SubclassRecord& r, const TokenResolver&) { return SramTypes(r); };
  static const std::map<uint32_t, RecordFormat> formats = {
      {CacheSizeRecord, {"size", 4, size}},
      {CacheMaximumSizeRecord, {"maximum_size", 4, size}},
      {CacheSpeedRecord, {"speed", 4, [](auto& r, auto&) { return Exp10(r, -9, "ns"); }}},
      {CacheSocketRecord, {"socket", 2, Token}},
      {CacheSramTypeSupportedRecord, {"sram_type_supported", 4, sram}},
      {CacheSramTypeInstalledRecord, {"sram_type_installed", 4, sram}},
      {CacheErrorCorrectionRecord,
       {"error_correction", 4, [](auto& r, auto&) { return Coded(DataValue(r, 0, 4), errors); }}},
      {CacheTypeRecord,
       {"type", 4, [](auto& r, auto&) { return Coded(DataValue(r, 0, 4), types); }}},
      {CacheAssociativityRecord,
       {"associativity", 4, [](auto& r, auto&) { return Coded(DataValue(r, 0, 4), ways); }}},
      {CacheConfigurationRecord,
       {"configuration", 4, [](auto& r, auto&) { return CacheConfiguration(r); }}},
  };
  return formats;
}

std::optional<DecodedRecord> Decode(const std::map<uint32_t, RecordFormat>& formats,
                                    const SubclassRecord& record, const TokenResolver& resolve) {
  auto format = formats.find(record.record_type);
  // An absent result tells the caller that the type is unknown, which is distinct from a known
  // record with bad data.
  if (format == formats.end()) {
    return std::nullopt;
  }
  // Only a lack of data is refused; extra bytes are accepted and not decoded. Returning here keeps
  // the decoders from reading beyond the data, and the field name is still given so that the
  // problem appears under the right key.
  if (record.data.size() < format->second.size) {
    return DecodedRecord{format->second.field,
                         {{"problem", std::to_string(record.data.size()) + " bytes of data, " +
                                          std::to_string(format->second.size) + " expected"}}};
  }
  return DecodedRecord{format->second.field, format->second.decode(record, resolve)};
}

} // namespace

std::string DecimalText(uint64_t value, int exponent) {
  std::string digits = std::to_string(value);
  // Beyond 18 places either way the number is written with an exponent, such as "5e20", rather
  // than as a long run of zeros.
  if (exponent > 18 || exponent < -18) {
    return digits + "e" + std::to_string(exponent);
  }
  // Zero is handled apart so that it does not become "000". Other values get their zeros appended
  // as text, which avoids overflow and rounding: 24 with exponent 2 gives "2400".
  if (exponent >= 0) {
    return value == 0 ? "0" : digits + std::string(size_t(exponent), '0');
  }
  size_t places = size_t(-exponent);
  // Pads with zeros so that at least one digit stands before the point. For value 5 and exponent
  // -3, three zeros make "0005", and the point goes in after the first digit to give "0.005".
  // Trailing zeros are kept.
  if (digits.size() <= places) {
    digits.insert(0, places + 1 - digits.size(), '0');
  }
  digits.insert(digits.size() - places, ".");
  return digits;
}

std::optional<DecodedRecord> DecodeProcessorRecord(const SubclassRecord& record,
                                                   const TokenResolver& resolve) {
  std::optional<DecodedRecord> decoded = Decode(ProcessorFormats(), record, resolve);
  // The number test matters because a record that is too short carries a problem object as its
  // value, on which get<uint64_t>() would throw. The name is put beside the value, so the health
  // status itself stays a plain number.
  if (decoded && record.record_type == ProcessorHealthStatusRecord && decoded->value.is_number()) {
    decoded->beside["health_status_name"] = HealthStatusName(decoded->value.get<uint64_t>());
  }
  return decoded;
}

std::optional<DecodedRecord> DecodeCacheRecord(const SubclassRecord& record,
                                               const TokenResolver& resolve) {
  return Decode(CacheFormats(), record, resolve);
}

} // namespace sim
