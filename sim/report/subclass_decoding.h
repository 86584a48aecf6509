// What one processor or cache subclass record says, as a firmware engineer reads the published
// record formats: each record decodes on its own into one named field of its processor or cache.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/report/subclass_record.h"

namespace sim {

struct DecodedRecord {
  std::string field;    // e.g. "core_frequency", "associativity"
  nlohmann::json value; // {"problem": ...} when the data is shorter than the record's format
  // Members that go beside the field where its processor gathers it, such as the name of a coded
  // value whose field stays the bare number.
  nlohmann::json beside = nlohmann::json::object();
};

// A string token of the records' producer as {"token", "text"} (text null when unresolved).
using TokenResolver = std::function<nlohmann::json(uint16_t token)>;

// Nullopt for a record type the subclass does not define.
std::optional<DecodedRecord> DecodeProcessorRecord(const SubclassRecord& record,
                                                   const TokenResolver& resolve);
std::optional<DecodedRecord> DecodeCacheRecord(const SubclassRecord& record,
                                               const TokenResolver& resolve);

// value × 10^exponent as a decimal text, e.g. (1160, -3) → "1.160".
std::string DecimalText(uint64_t value, int exponent);

} // namespace sim
