// Building the Data Hub section from the firmware's recorded LogData calls.
#include "sim/report/data_hub_report.h"

#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <sstream>

#include "driver/records/subclass_records.h"
#include "driver/uefi/guids.h"
#include "sim/firmware/guid_string.h"
#include "sim/report/names.h"
#include "sim/report/subclass_decoding.h"

namespace sim {

using nlohmann::json;

namespace {

// Turns the recorded log entries into one JSON section and renders that section as text. Each
// entry is decoded where possible and kept in a raw list, while its meaning is merged into an
// object for its processor or cache. Caches are attached to the processors that name them only
// after the last entry, because attaching copies the cache object, which must be complete by then.
// The text half reads nothing but the finished JSON, so a new value has to reach the JSON before
// it can be printed.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    // High digit first, so the text reads in memory order: the bytes 0x0F, 0xA0 give "0FA0".
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

// A consumer finds the producer's strings under the HII handle registered with the producer's
// GUID, in the first language of its packs.
TokenResolver ResolverFor(const Firmware& firmware, const EFI_GUID& producer) {
  // The resolver holds the firmware by reference and the producer by copy, so it must not outlive
  // the firmware object, while the entry it was made for may go away.
  return [&firmware, producer](uint16_t token) {
    json text = nullptr;
    for (const RecordedHiiPackageList& list : firmware.hii_package_lists) {
      auto handle = firmware.hii_strings.find(list.handle);
      // A list that matches the producer but has no strings or no language is passed over, and the
      // search goes on; the same happens below when a list lacks the token. The languages test
      // also guards the front() call.
      if (!SameGuid(list.guid, producer) || handle == firmware.hii_strings.end() ||
          handle->second.languages.empty()) {
        continue;
      }
      const std::u16string* found = FindHiiString(firmware.hii_strings, list.handle, token,
                                                  handle->second.languages.front().name);
      if (found != nullptr) {
        text = Utf16ToUtf8(found->c_str());
        break;
      }
    }
    // A token that resolves nowhere still gives an object, with a null text, which TokenText
    // prints as "(unresolved)" beside the number.
    return json{{"token", token}, {"text", text}};
  };
}

std::string SubclassName(const EFI_GUID& guid) {
  if (SameGuid(guid, EFI_PROCESSOR_SUBCLASS_GUID)) {
    return "processor";
  }
  return SameGuid(guid, EFI_CACHE_SUBCLASS_GUID) ? "cache" : "other";
}

// What AddRecord gathers over all entries. The caches are keyed by producer as well as by instance
// and level, matching the three values an association link carries. processor_order holds each
// instance once, in order of first appearance, which the sorted map would lose.
struct Decoded {
  json records = json::array();
  std::map<uint16_t, json> processors;                                // by instance
  std::map<std::tuple<std::string, uint16_t, uint16_t>, json> caches; // producer, instance, level
  std::vector<std::pair<uint16_t, json>> associations;                // processor instance, link
  std::vector<uint16_t> processor_order;
};

void AddRecord(Decoded& decoded, const RecordedDataHubEntry& entry, const Firmware& firmware) {
  // Filled in before any decoding, so that an entry that cannot be read as a subclass record still
  // appears, with null for its type and instances and with its whole logged data.
  json raw = {{"guid", GuidToString(entry.record_guid)},
              {"subclass", SubclassName(entry.record_guid)},
              {"producer", GuidToString(entry.producer)},
              {"class", entry.record_class},
              {"record_type", nullptr},
              {"instance", nullptr},
              {"sub_instance", nullptr},
              {"data", HexBytes(entry.data)}};
  std::optional<SubclassRecord> record = ReadSubclassRecord(entry);
  std::string subclass = SubclassName(entry.record_guid);
  if (!record || subclass == "other") {
    decoded.records.push_back(raw);
    return;
  }
  raw["record_type"] = record->record_type;
  raw["instance"] = record->instance;
  raw["sub_instance"] = record->sub_instance;
  // Replaces the whole entry's bytes with those of the parsed record, now that its other parts
  // have members of their own.
  raw["data"] = HexBytes(record->data);
  TokenResolver resolve = ResolverFor(firmware, entry.producer);
  std::optional<DecodedRecord> meaning = subclass == "processor"
                                             ? DecodeProcessorRecord(*record, resolve)
                                             : DecodeCacheRecord(*record, resolve);
  if (meaning) {
    raw["field"] = meaning->field;
    raw["value"] = meaning->value;
  }
  // Stored before the test of the meaning: a record that parses but has no known decoding stays in
  // the raw list without field and value, and adds nothing to the processors or caches.
  decoded.records.push_back(raw);
  if (!meaning) {
    return;
  }
  if (subclass == "cache") {
    // The first record of a cache creates its object and later ones add to it. A second record for
    // the same field replaces the earlier value here, while both stay in the raw list.
    json& cache =
        decoded.caches[{GuidToString(entry.producer), record->instance, record->sub_instance}];
    cache["instance"] = record->instance;
    cache["level"] = record->sub_instance;
    cache[meaning->field] = meaning->value;
    return;
  }
  // Done for association records too, so an instance known only by its links still gets an entry,
  // and DataHubJson can rely on the "caches" array being there.
  if (!decoded.processors.count(record->instance)) {
    decoded.processor_order.push_back(record->instance);
    decoded.processors[record->instance] = {{"instance", record->instance},
                                            {"caches", json::array()}};
  }
  // The link is only noted here, since the records of the cache it names may be logged later than
  // the association.
  if (record->record_type == ProcessorCacheAssociationRecord) {
    decoded.associations.push_back({record->instance, meaning->value});
  } else {
    decoded.processors[record->instance][meaning->field] = meaning->value;
    decoded.processors[record->instance].update(meaning->beside);
  }
}

} // namespace

json DataHubJson(const Firmware& firmware) {
  Decoded decoded;
  for (const RecordedDataHubEntry& entry : firmware.data_hub) {
    AddRecord(decoded, entry, firmware);
  }
  std::set<std::tuple<std::string, uint16_t, uint16_t>> linked;
  // Links are followed in logged order, which becomes the order of a processor's caches. A link
  // that matches no cache adds nothing to the processor; its record can still be seen in the raw
  // list.
  for (const auto& [processor, link] : decoded.associations) {
    // The parts must stand in the order of the keys of Decoded::caches. The link's sub_instance is
    // matched against the cache's level: a link with instance 1, sub_instance 2 finds the L2 cache
    // of instance 1 from that producer.
    auto key = std::make_tuple(link["producer"].get<std::string>(), uint16_t(link["instance"]),
                               uint16_t(link["sub_instance"]));
    auto cache = decoded.caches.find(key);
    if (cache != decoded.caches.end()) {
      // A copy, so a cache named by two processors is shown under both; the set of linked keys
      // holds it once.
      decoded.processors[processor]["caches"].push_back(cache->second);
      linked.insert(key);
    }
  }
  json processors = json::array();
  for (uint16_t instance : decoded.processor_order) {
    processors.push_back(decoded.processors[instance]);
  }
  json unlinked = json::array();
  for (const auto& [key, cache] : decoded.caches) {
    if (!linked.count(key)) {
      unlinked.push_back(cache);
    }
  }
  return {{"records", decoded.records}, {"processors", processors}, {"unlinked_caches", unlinked}};
}

namespace {

std::string TokenText(const json& token) {
  // Keeps three cases apart: "?" for a value that is no token object, "(unresolved)" for a token
  // without text, and the quoted text otherwise. The token number follows in the last two.
  if (!token.is_object() || !token.contains("token")) {
    return "?";
  }
  std::string text =
      token["text"].is_string() ? "\"" + token["text"].get<std::string>() + "\"" : "(unresolved)";
  return text + " (token " + std::to_string(token["token"].get<uint64_t>()) + ")";
}

// Reads one member of a decoded value for printing. A missing value, or an object without the
// member, gives "-"; a value that is itself a plain number is printed in hex whatever member was
// asked for. Within an object, non-negative integers become hex, strings lose their quotes, and
// the rest, such as a boolean or a negative number, is printed as JSON.
std::string Field(const json& object, const char* name, const char* member = "text") {
  if (!object.contains(name) || !object[name].is_object() || !object[name].contains(member)) {
    return object.contains(name) && object[name].is_number() ? Hex(object[name]) : "-";
  }
  const json& value = object[name][member];
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
    return Hex(value.get<uint64_t>());
  }
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void RenderCache(std::ostringstream& out, const json& cache) {
  out << "      L" << cache["level"] << " cache, instance " << cache["instance"] << ": ";
  // The decoded kilobytes are preferred and print in decimal; without them the size's raw value is
  // shown through Field, in hex if it is a number.
  if (cache.contains("size") && cache["size"].contains("kilobytes")) {
    out << cache["size"]["kilobytes"] << " KB";
  } else {
    out << "size " << Field(cache, "size", "value");
  }
  out << " " << Field(cache, "type", "name") << ", " << Field(cache, "associativity", "name")
      << ", " << Field(cache, "error_correction", "name") << ", configuration "
      << Field(cache, "configuration", "word") << " (level "
      << Field(cache, "configuration", "level") << ", "
      << Field(cache, "configuration", "operational_mode") << ")"
      << ", socket " << (cache.contains("socket") ? TokenText(cache["socket"]) : "-") << "\n";
}

void RenderProcessor(std::ostringstream& out, const json& cpu) {
  // Tells a record that was never logged, "-", from one whose token has no string, which TokenText
  // reports.
  auto token = [&](const char* name) {
    return cpu.contains(name) ? TokenText(cpu[name]) : std::string("-");
  };
  // Apart from the instance and the caches, members may be absent, as each comes from a record of
  // its own, and then print as "-". A status that is present must hold cpu_status.name and bsp,
  // which are read directly.
  out << "  processor instance " << cpu["instance"] << ": " << token("version") << "\n"
      << "    manufacturer " << token("manufacturer") << "  family " << Field(cpu, "family", "code")
      << " (" << Field(cpu, "family", "name") << ")  " << Field(cpu, "processor_type", "name")
      << "\n"
      << "    core " << Field(cpu, "core_frequency") << " (max " << Field(cpu, "max_core_frequency")
      << "), bus " << Field(cpu, "bus_frequency") << " (max " << Field(cpu, "max_bus_frequency")
      << "), voltage " << Field(cpu, "voltage") << "\n"
      << "    signature " << Field(cpu, "signature", "eax") << " (family "
      << Field(cpu, "signature", "family") << ", model " << Field(cpu, "signature", "model")
      << ", stepping " << Field(cpu, "signature", "stepping") << ")  microcode revision "
      << Field(cpu, "microcode", "revision") << "\n"
      << "    APIC ID " << Field(cpu, "apic_id") << ", version " << Field(cpu, "apic_version")
      << ", base " << Field(cpu, "apic_base") << "  status " << Field(cpu, "status", "word") << " ("
      << (cpu.contains("status") ? cpu["status"]["cpu_status"]["name"].get<std::string>()
                                 : std::string("-"))
      << (cpu.contains("status") && cpu["status"]["bsp"].get<bool>() ? ", BSP" : "") << ")\n"
      << "    package " << Field(cpu, "package") << "  health status "
      << Field(cpu, "health_status") << " (" << cpu.value("health_status_name", "-") << ")"
      << "  socket " << token("socket") << " type " << Field(cpu, "socket_type") << "  asset tag "
      << token("asset_tag") << "\n"
      << "    frequency lists at " << Field(cpu, "core_frequency_list") << " and "
      << Field(cpu, "bus_frequency_list") << "\n";
  for (const json& cache : cpu["caches"]) {
    RenderCache(out, cache);
  }
}

} // namespace

std::string RenderDataHubText(const json& report) {
  const json& hub = report["data_hub"];
  std::ostringstream out;
  out << "\nData Hub (" << hub["records"].size() << " records, " << hub["processors"].size()
      << " processors described):\n";
  // The note explains a column of the processor lines, so it is left out when there are none.
  if (!hub["processors"].empty()) {
    out << "  (health status: the processor record's health status, record type 24, the "
           "self-test result plus 1: 1 healthy; the MP section's health flags count from 0)\n";
  }
  for (const json& cpu : hub["processors"]) {
    RenderProcessor(out, cpu);
  }
  if (!hub["unlinked_caches"].empty()) {
    out << "  caches no processor names:\n";
    for (const json& cache : hub["unlinked_caches"]) {
      RenderCache(out, cache);
    }
  }
  return out.str();
}

} // namespace sim
